// What lies around the devices: infrastructures and the bulk assignment to one, the exclusion
// list, the printable device record, links between devices and the channel assignments page.
#pragma once

#include "lib/json_text.hpp"
#include "lib/web/app.hpp"

#include <string>
#include <string_view>

namespace kolvarine::portal {

// Infrastructures.
web::Response infrastruktury_page(web::Request& r);
web::Response infrastruktura_dodaj(web::Request& r);
web::Response infrastruktura_edytuj(web::Request& r);
web::Response urzadzenia_przenies_infra(web::Request& r);

// The exclusion list.
web::Response wykluczenia(web::Request& r);
web::Response wykluczenie_dodaj(web::Request& r);
web::Response wykluczenie_usun(web::Request& r);

// The printable record sheet of one device.
web::Response protokol(web::Request& r);

// Links between devices.
web::Response polaczenia(web::Request& r);
web::Response polaczenie_dodaj(web::Request& r);
web::Response polaczenie_stan(web::Request& r);
web::Response polaczenie_usun(web::Request& r);

// The link form's parameter text ("key=value" items separated by ";" or line ends) as the JSON
// text stored in parametry_json: keys in their first order, a repeated key keeps the last
// value, values stay texts, "{}" when there is none.
std::string _parametry_json(std::string_view parametry);

// Channel assignments.
web::Response kanaly(web::Request& r);
web::Response przypisanie_uwagi(web::Request& r);

}  // namespace kolvarine::portal
