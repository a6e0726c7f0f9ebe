#pragma once
// File vantles: the file channels of a vantle and the files shared in them.
// Contents live in the object store; the server records them, charges them
// to the vantle's storage pool and hands out their addresses.
#include "app/groups_fwd.hpp"
#include "web/operation.hpp"

namespace davrel::file_vantles {

web::Operation list_file_vantles_doc();
web::Operation create_file_vantle_doc();
web::Operation update_file_vantle_doc();
web::Operation delete_file_vantle_doc();
web::Operation list_files_doc();
web::Operation upload_file_doc();
web::Operation download_file_doc();
web::Operation delete_file_doc();

void register_routes(const app::Groups& groups);

}  // namespace davrel::file_vantles
