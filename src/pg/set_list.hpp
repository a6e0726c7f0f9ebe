#pragma once
// An UPDATE whose SET list depends on which fields a request carries.
//
//   pg::SetList set(rule_id);                       // $1
//   set.set_if("name", req.name);                   // name = $2 when given
//   set.set_patch("section_id", req.section_id);    // absent keeps, null clears
//   set.also("updated_at = NOW()");
//   if (set.empty()) …                              // the request changed nothing
//   auto row = co_await pg::fetch_opt<Rule>(db,
//       set.update("automod_rules", "WHERE id = $1 RETURNING …"));
//
// Column names and fixed assignments are string literals checked at compile
// time (a consteval constructor), so no request text can ever reach the SQL;
// every value is bound. Columns appear in the order the code adds them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/patch.hpp"
#include "pg/params.hpp"

namespace davrel::pg {

// A piece of SQL that can only come from a literal in the code.
class Literal {
 public:
  template <std::size_t N>
  consteval Literal(const char (&text)[N]) : text_(text, N - 1) {}
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class SetList {
 public:
  // `leading` are bound first ($1, $2, …): the ids the WHERE clause uses.
  template <class... A>
  explicit SetList(const A&... leading) : params_(Params::of(leading...)) {}

  // column = value, always.
  template <class T>
  SetList& set(Literal column, const T& value) {
    Param<detail::ParamType<T>>::put(params_, value);
    assign(column);
    ++changes_;
    return *this;
  }
  // column = value when the request gave one; absent or null keeps it.
  template <class T>
  SetList& set_if(Literal column, const std::optional<T>& value) {
    if (value) set(column, *value);
    return *this;
  }
  // The same with the value cast in the statement ("subscription =
  // $2::user_subscription"), for columns of an enumeration type.
  template <class T>
  SetList& set_if_as(Literal column, const std::optional<T>& value, Literal type) {
    if (!value) return *this;
    Param<detail::ParamType<T>>::put(params_, *value);
    assign(column);
    list_ += "::";
    list_ += type.text();
    ++changes_;
    return *this;
  }
  // Absent keeps the column, null sets it to NULL, a value replaces it.
  template <class T>
  SetList& set_patch(Literal column, const Patch<T>& value) {
    if (!value.given()) return *this;
    if (value.has_value()) return set(column, *value);
    params_.add_null(Param<T>::type());
    assign(column);
    ++changes_;
    return *this;
  }
  // A fixed assignment ("updated_at = NOW()"); it does not count as a
  // change.
  SetList& also(Literal assignment) {
    if (!list_.empty()) list_ += ", ";
    list_ += assignment.text();
    return *this;
  }

  // No field of the request was set.
  bool empty() const { return changes_ == 0; }

  // "UPDATE <table> SET <list> <tail>" with the parameters bound so far.
  Statement update(Literal table, Literal tail) const {
    std::string sql = "UPDATE ";
    sql += table.text();
    sql += " SET ";
    sql += list_;
    sql += ' ';
    sql += tail.text();
    return Statement{std::move(sql), params_};
  }

 private:
  void assign(Literal column) {
    if (!list_.empty()) list_ += ", ";
    list_ += column.text();
    list_ += " = $";
    list_ += std::to_string(params_.size());
  }

  Params params_;
  std::string list_;
  int changes_ = 0;
};

}  // namespace davrel::pg
