// The register of sites and devices: page and form handlers and the helpers their tests reach.
#pragma once

#include "database/database.hpp"
#include "lib/web/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kolvarine::portal {

// Sites.
web::Response lokalizacje(web::Request& r);
web::Response lokalizacja(web::Request& r);
web::Response lokalizacja_dodaj(web::Request& r);
web::Response lokalizacja_edytuj(web::Request& r);
web::Response lokalizacja_potwierdz(web::Request& r);
web::Response lokalizacja_usun(web::Request& r);
web::Response lokalizacja_scal(web::Request& r);
web::Response lokalizacja_polacz(web::Request& r);

// The cable-end switch of a site (its not liquidated switch with the smallest id); a placeholder
// switch with its history entry is created inside the caller's transaction when it has none.
std::int64_t _zakonczenie_lacza(database::Connection& conn, std::int64_t lid, const std::string& login);

// Devices.
web::Response urzadzenia(web::Request& r);
web::Response urzadzenie_nowe(web::Request& r);
web::Response urzadzenie_edytuj(web::Request& r);
web::Response urzadzenie_zapisz(web::Request& r);
web::Response urzadzenie(web::Request& r);
web::Response urzadzenie_status(web::Request& r);
web::Response urzadzenie_przenies(web::Request& r);
web::Response urzadzenie_usun(web::Request& r);
web::Response urzadzenia_usun_wiele(web::Request& r);

// Photos. _zapisz_zdjecie stores an upload for the device or (without a non-zero device id) the
// site; it reads the request's body itself, with a limit set from the photo size setting.
web::Response _zapisz_zdjecie(web::Request& r, std::optional<std::int64_t> urzadzenie_id,
                              std::optional<std::int64_t> lokalizacja_id);
web::Response urzadzenie_zdjecie(web::Request& r);
web::Response lokalizacja_zdjecie(web::Request& r);
web::Response zdjecie_usun(web::Request& r);

// The suffix of a client-side file name's last component (after "/" or "\"), lower case with
// its dot; "" when the component has no dot, or only a leading or trailing one.
std::string _rozszerzenie(std::string_view filename);

// Whether a stored photo name is a bare file name (no "/", "\", NUL, "." or "..") that may be
// joined to the photo folder.
bool _bezpieczna_nazwa_pliku(std::string_view name);

}  // namespace kolvarine::portal
