// Generic operations on the records of records.h, driven by each record's
// Fields description: the JSON form, reading rows, inserting and saving.
//
// Insert rule: a column with a declared default whose value is the zero value
// of its type (0, false, empty text) receives the default, and so does the
// record; created/updated stamps are set to now when zero; the new id is
// written back.
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/database.h"
#include "core/json_text.h"
#include "core/records.h"
#include "core/result.h"

namespace quenlark {

template <class R>
Json ToJson(const R& record);

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline Json FieldJson(int64_t v) { return v; }
inline Json FieldJson(double v) { return v; }
inline Json FieldJson(bool v) { return v; }
inline Json FieldJson(const std::string& v) { return v; }
inline Json FieldJson(const Time& v) { return v.Rfc3339(); }
template <class T>
Json FieldJson(const std::optional<T>& v) {
  return v ? FieldJson(*v) : Json(nullptr);
}

// Column names in declared order.
struct ColumnLister {
  std::vector<std::string> names;
  std::vector<ColumnDef> defs;
  template <class T>
  void operator()(const char* column, const T&, const ColumnDef& def) {
    names.emplace_back(column);
    defs.push_back(def);
  }
  template <class T>
  void Relation(const char*, const T&, bool) {}
};

inline void ReadField(const Row& row, int col, int64_t& v) { v = row.Int(col); }
inline void ReadField(const Row& row, int col, double& v) { v = row.Real(col); }
inline void ReadField(const Row& row, int col, bool& v) { v = row.Bool(col); }
inline void ReadField(const Row& row, int col, std::string& v) { v = row.Text(col); }
inline void ReadField(const Row& row, int col, Time& v) { v = row.TimeAt(col); }
template <class T>
void ReadField(const Row& row, int col, std::optional<T>& v) {
  if (row.IsNull(col)) {
    v.reset();
  } else {
    T value{};
    ReadField(row, col, value);
    v = value;
  }
}

struct RowReader {
  const Row& row;
  int col;
  template <class T>
  void operator()(const char*, T& member, const ColumnDef&) {
    ReadField(row, col++, member);
  }
  template <class T>
  void Relation(const char*, T&, bool) {}
};

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v == T{};
  }
}

// Sets a member from a declared default given as SQL text.
inline void SetDefault(bool& v, const char* sql) { v = std::string_view(sql) == "true"; }
inline void SetDefault(int64_t& v, const char* sql) { v = std::stoll(sql); }
inline void SetDefault(double& v, const char* sql) { v = std::stod(sql); }
inline void SetDefault(std::string& v, const char* sql) {
  std::string_view s(sql);
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  v = std::string(s);
}
template <class T>
void SetDefault(T&, const char*) {}

// Collects column names and values for an INSERT, applying defaults/stamps.
struct InsertBinder {
  Time now;
  std::vector<std::string> columns;
  SqlParams values;
  bool has_integer_id = false;

  template <class T>
  void operator()(const char* column, T& member, const ColumnDef& def) {
    if (def.primary && std::string_view(def.type) == "integer") {
      has_integer_id = true;
      if (IsZero(member)) return;  // SQLite assigns it
    }
    if constexpr (std::is_same_v<T, Time>) {
      if (def.stamp != ColumnDef::Stamp::kNone && member.IsZero()) member = now;
    }
    if (def.default_sql != nullptr && IsZero(member)) SetDefault(member, def.default_sql);
    columns.emplace_back(column);
    values.push_back(ToSql(member));
  }
  template <class T>
  void Relation(const char*, T&, bool) {}
};

// snake_case column name -> lowerCamel JSON name (data_limit_mb -> dataLimitMb).
inline std::string CamelName(std::string_view column) {
  std::string out;
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// Collects SET assignments for an UPDATE by primary key: every column, or
// with `carried` only those whose JSON names it accepts; the update stamp
// always.
struct UpdateBinder {
  Time now;
  const std::function<bool(std::string_view)>* carried = nullptr;
  std::vector<std::string> assignments;
  SqlParams values;
  std::string key_column;
  SqlValue key_value;

  template <class T>
  void operator()(const char* column, T& member, const ColumnDef& def) {
    if (def.primary) {
      key_column = column;
      key_value = ToSql(member);
      return;
    }
    const bool stamped = def.stamp == ColumnDef::Stamp::kOnInsertAndUpdate;
    if (!stamped && carried != nullptr && !(*carried)(CamelName(column))) return;
    if constexpr (std::is_same_v<T, Time>) {
      if (stamped) member = now;
    }
    assignments.push_back(std::string(column) + " = ?");
    values.push_back(ToSql(member));
  }
  template <class T>
  void Relation(const char*, T&, bool) {}
};

template <class R>
Result<void> SaveColumns(Connection& conn, R& record, Time now, const std::function<bool(std::string_view)>* carried) {
  UpdateBinder binder{.now = now, .carried = carried};
  R::Fields(binder, record);
  std::string sql = std::string("UPDATE ") + R::kTable + " SET ";
  for (size_t i = 0; i < binder.assignments.size(); ++i) {
    if (i) sql += ", ";
    sql += binder.assignments[i];
  }
  sql += " WHERE " + binder.key_column + " = ?";
  binder.values.push_back(binder.key_value);
  QL_CHECK(conn.Exec(sql, binder.values));
  return {};
}

}  // namespace record_detail

// "a, b, c": the record's columns in declared order.
template <class R>
const std::string& SelectColumns() {
  static const std::string text = [] {
    record_detail::ColumnLister lister;
    R r{};
    R::Fields(lister, r);
    std::string out;
    for (size_t i = 0; i < lister.names.size(); ++i) {
      if (i) out += ", ";
      out += lister.names[i];
    }
    return out;
  }();
  return text;
}

// Reads a record from a row whose columns start at `first` in SelectColumns order.
template <class R>
R ReadRecord(const Row& row, int first = 0) {
  R r{};
  record_detail::RowReader reader{row, first};
  R::Fields(reader, r);
  return r;
}

// SELECT <columns> FROM <table> <tail>, e.g. tail "WHERE mac = ? ORDER BY id".
template <class R, class Db>
Result<std::vector<R>> SelectRecords(Db& db, std::string_view tail, const SqlParams& params = {}) {
  std::vector<R> out;
  std::string sql = "SELECT " + SelectColumns<R>() + " FROM " + R::kTable + " " + std::string(tail);
  QL_CHECK(db.Query(sql, params, [&](const Row& row) {
    out.push_back(ReadRecord<R>(row));
    return true;
  }));
  return out;
}

template <class R, class Db>
Result<std::optional<R>> SelectRecord(Db& db, std::string_view tail, const SqlParams& params = {}) {
  std::optional<R> out;
  std::string sql = "SELECT " + SelectColumns<R>() + " FROM " + R::kTable + " " + std::string(tail);
  QL_CHECK(db.Query(sql, params, [&](const Row& row) {
    out = ReadRecord<R>(row);
    return false;
  }));
  return out;
}

// Inserts the record (defaults, stamps and new id written back into it).
template <class R>
Result<void> InsertRecord(Connection& conn, R& record, Time now = Time::Now()) {
  record_detail::InsertBinder binder{.now = now};
  R::Fields(binder, record);
  std::string sql = std::string("INSERT INTO ") + R::kTable + " (";
  std::string marks;
  for (size_t i = 0; i < binder.columns.size(); ++i) {
    if (i) sql += ", ", marks += ", ";
    sql += binder.columns[i];
    marks += '?';
  }
  sql += ") VALUES (" + marks + ")";
  QL_CHECK(conn.Exec(sql, binder.values));
  if constexpr (requires { record.id; }) {
    if (binder.has_integer_id) record.id = conn.LastInsertId();
  }
  return {};
}

template <class R>
Result<void> InsertRecord(Database& db, R& record, Time now = Time::Now()) {
  return db.With([&](Connection& c) { return InsertRecord(c, record, now); });
}

// Writes every column of the record by its primary key; stamps updated_at.
template <class R>
Result<void> SaveRecord(Connection& conn, R& record, Time now = Time::Now()) {
  return record_detail::SaveColumns(conn, record, now, nullptr);
}

// Writes only the members whose JSON names `carried` accepts (an edit's
// members), by the primary key, which is never written; stamps updated_at.
template <class R>
Result<void> SaveRecordMembers(Connection& conn, R& record, const std::function<bool(std::string_view)>& carried,
                               Time now = Time::Now()) {
  return record_detail::SaveColumns(conn, record, now, &carried);
}

template <class R>
Result<void> SaveRecord(Database& db, R& record, Time now = Time::Now()) {
  return db.With([&](Connection& c) { return SaveRecord(c, record, now); });
}

namespace record_detail {

// Writes each member under its JSON name, the lowerCamel form of its column.
struct JsonVisitor {
  Json& out;
  const std::vector<std::string>& names;
  size_t i = 0;
  template <class T>
  void operator()(const char*, const T& member, const ColumnDef&) {
    out[names[i++]] = FieldJson(member);
  }
  template <class T>
  void Relation(const char* name, const std::optional<T>& related, bool always) {
    if (related) {
      out[name] = ToJson(*related);
    } else if (always) {
      out[name] = ToJson(T{});
    }
  }
};

template <class R>
const std::vector<std::string>& JsonNames() {
  static const std::vector<std::string> names = [] {
    ColumnLister lister;
    R r{};
    R::Fields(lister, r);
    std::vector<std::string> out;
    for (const auto& n : lister.names) out.push_back(CamelName(n));
    return out;
  }();
  return names;
}

}  // namespace record_detail

template <class R>
Json ToJson(const R& record) {
  Json out = Json::object();
  record_detail::JsonVisitor visitor{out, record_detail::JsonNames<R>()};
  R::Fields(visitor, record);
  return out;
}

}  // namespace quenlark
