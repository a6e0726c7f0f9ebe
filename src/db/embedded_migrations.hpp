#pragma once
// The schema migrations compiled into the binary (see cmake/embed_migrations.cmake).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace davrel::db {

struct EmbeddedMigration {
  int64_t version;
  std::string_view description;
  std::string_view sql;                 // the exact bytes of the file
  std::array<unsigned char, 48> checksum;  // SHA-384 of `sql`
};

// Ascending by version.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace davrel::db
