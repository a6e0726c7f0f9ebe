/*
 * Words the decode errors for a row whose column count or column names differ from its record's
 * fields.
 */
#include "pg/typed.hpp"

namespace davrel::pg::detail {

Error column_count_mismatch(int fields, int columns) {
  return Error::make(Error::Kind::decode,
                     "expected " + std::to_string(fields) + " columns, the row has " + std::to_string(columns));
}

// `col` counts from 0, so a mismatch in the first column reads "column 0".
Error column_name_mismatch(int col, std::string_view column, std::string_view field) {
  return Error::make(Error::Kind::decode, "column " + std::to_string(col) + " is \"" + std::string(column) +
                                              "\", the record's field is \"" + std::string(field) + "\"");
}

}  // namespace davrel::pg::detail
