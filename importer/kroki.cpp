// The file steps of the run.
#include "importer/detail.hpp"

namespace kolvarine::importer {

void Importer::import_sadp(Connection&) {}
void Importer::import_nvr(Connection&) {}
void Importer::import_airos(Connection&) {}
void Importer::import_dekoder(Connection&) {}
void Importer::import_klawiatura(Connection&) {}

}  // namespace kolvarine::importer
