#include "core/schema.h"

#include <set>
#include <tuple>
#include <vector>

#include "core/rate_table.h"
#include "core/record_store.h"

namespace quenlark {
namespace {

struct TableDef {
  std::string name;
  // Parallel to defs: columns[i] is defined by defs[i], and the loops below index both with the
  // same i.
  std::vector<std::string> columns;
  std::vector<ColumnDef> defs;
};

// Runs the record's Fields over a default-constructed R with a lister in place of a reader or
// writer, so the schema comes from the same member list as the record itself.
template <class R>
TableDef Describe() {
  record_detail::ColumnLister lister;
  R r{};
  R::Fields(lister, r);
  return TableDef{R::kTable, std::move(lister.names), std::move(lister.defs)};
}

// Tables in creation order: a referenced table comes before its referrers.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      Describe<Client>(),       Describe<Session>(),  Describe<Transaction>(), Describe<TimerRate>(),
      Describe<Voucher>(),      Describe<Settings>(), Describe<SalesDaily>(),  Describe<WalledGarden>(),
      Describe<SiteBlock>(),    Describe<Schedule>(), Describe<CoinCredit>(),  Describe<CoinCollection>(),
      Describe<TrustedDevice>(), Describe<FleetOutboxEvent>(), Describe<Unit>(),
      Describe<UnitCoinSeen>(), Describe<UnitCoinOutbox>(),
  };
  return tables;
}

std::string ColumnType(const ColumnDef& def) {
  std::string type = def.type;
  if (def.size > 0) type += "(" + std::to_string(def.size) + ")";
  return type;
}

// The declaration of a column inside CREATE TABLE.
std::string ColumnDecl(const std::string& name, const ColumnDef& def) {
  std::string decl = "\"" + name + "\" " + ColumnType(def);
  if (def.primary) {
    // SQLite accepts AUTOINCREMENT only on an integer primary key, so a key of another type gets
    // the plain form.
    decl += std::string_view(def.type) == "integer" ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
  }
  if (def.not_null) decl += " NOT NULL";
  if (def.default_sql != nullptr) decl += std::string(" DEFAULT ") + def.default_sql;
  return decl;
}

// The declaration used by ALTER TABLE ADD COLUMN, which cannot add a NOT NULL
// column without a default: such a column gets its type's zero value.
std::string AddedColumnDecl(const std::string& name, const ColumnDef& def) {
  std::string decl = "\"" + name + "\" " + ColumnType(def);
  if (def.not_null) {
    decl += " NOT NULL";
    if (def.default_sql == nullptr) {
      const std::string_view type = def.type;
      // Rows already in the table take this value. A NOT NULL integer column without a default
      // ends in "NOT NULL DEFAULT 0", a text one in "NOT NULL DEFAULT ''".
      decl += type == "text" || type == "datetime" ? " DEFAULT ''" : " DEFAULT 0";
    }
  }
  if (def.default_sql != nullptr) decl += std::string(" DEFAULT ") + def.default_sql;
  return decl;
}

// The name is separate from t.name so that a rebuild can create the same definition under a
// temporary name.
std::string CreateTableSql(const TableDef& t, const std::string& table_name) {
  std::string sql = "CREATE TABLE \"" + table_name + "\" (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ",";
    sql += ColumnDecl(t.columns[i], t.defs[i]);
  }
  // A second pass, because SQLite wants table constraints after the last column definition.
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& def = t.defs[i];
    if (def.references == nullptr) continue;
    sql += std::string(",CONSTRAINT \"") + def.fk_name + "\" FOREIGN KEY (\"" + t.columns[i] +
           "\") REFERENCES \"" + def.references + "\"(\"id\")";
  }
  sql += ")";
  return sql;
}

// Index names derive from table and column (table t, column c gives idx_t_c), so repeated runs
// find them and skip. A unique index over rows that already hold duplicates fails, and that error
// ends the migration.
Result<void> CreateIndexes(Connection& c, const TableDef& t) {
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& def = t.defs[i];
    if (!def.unique && !def.index) continue;
    const std::string index = "idx_" + t.name + "_" + t.columns[i];
    QL_CHECK(c.Exec(std::string("CREATE ") + (def.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS \"" + index +
                    "\" ON \"" + t.name + "\"(\"" + t.columns[i] + "\")"));
  }
  return {};
}

Result<bool> TableExists(Connection& c, const std::string& name) {
  auto v = QL_TRY(c.QueryValue("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name}));
  return v && std::get<int64_t>(*v) > 0;
}

Result<std::set<std::string>> ExistingColumns(Connection& c, const std::string& table) {
  std::set<std::string> names;
  QL_CHECK(c.Query("SELECT name FROM pragma_table_info(?)", {table}, [&](const Row& row) {
    names.insert(row.Text(0));
    return true;
  }));
  return names;
}

// (from column, referenced table) pairs of the table's foreign keys.
Result<std::set<std::pair<std::string, std::string>>> ExistingForeignKeys(Connection& c, const std::string& table) {
  std::set<std::pair<std::string, std::string>> keys;
  QL_CHECK(c.Query("SELECT \"from\", \"table\" FROM pragma_foreign_key_list(?)", {table}, [&](const Row& row) {
    keys.emplace(row.Text(0), row.Text(1));
    return true;
  }));
  return keys;
}

// SQLite cannot add a constraint to an existing table: rebuild it with the
// full definition and copy every row across.
Result<void> RebuildWithForeignKeys(Connection& c, const TableDef& t) {
  auto existing = QL_TRY(ExistingColumns(c, t.name));
  std::string columns;
  // The same list serves INSERT and SELECT, so values follow their column names even where the old
  // table has another column order.
  for (const auto& name : t.columns) {
    if (!existing.contains(name)) continue;
    if (!columns.empty()) columns += ",";
    columns += "\"" + name + "\"";
  }
  const std::string temp = t.name + "__rebuild";
  QL_CHECK(c.Exec("PRAGMA foreign_keys = OFF"));
  // Wrapped in a lambda so that an early return from any step still reaches the line that turns
  // enforcement on again.
  auto rebuilt = [&]() -> Result<void> {
    QL_CHECK(c.Exec("BEGIN IMMEDIATE"));
    // Collects the steps into one result, so a failure in any of them leads to the single ROLLBACK
    // below and the old table stays as it was.
    auto steps = [&]() -> Result<void> {
      QL_CHECK(c.Exec("DROP TABLE IF EXISTS \"" + temp + "\""));
      QL_CHECK(c.Exec(CreateTableSql(t, temp)));
      QL_CHECK(c.Exec("INSERT INTO \"" + temp + "\" (" + columns + ") SELECT " + columns + " FROM \"" + t.name + "\""));
      QL_CHECK(c.Exec("DROP TABLE \"" + t.name + "\""));
      QL_CHECK(c.Exec("ALTER TABLE \"" + temp + "\" RENAME TO \"" + t.name + "\""));
      // Only after the old table is gone: until then its indexes hold the same names, IF NOT
      // EXISTS would skip them, and the drop would then take them away.
      return CreateIndexes(c, t);
    }();
    if (!steps) {
      (void)c.Exec("ROLLBACK");
      return steps;
    }
    QL_CHECK(c.Exec("COMMIT"));
    return {};
  }();
  (void)c.Exec("PRAGMA foreign_keys = ON");
  return rebuilt;
}

// A missing table is created whole and needs no further look. An existing one gets its columns
// first, since the indexes name them, and its foreign keys last, since a missing one needs a
// rebuild that copies those columns.
Result<void> MigrateTable(Connection& c, const TableDef& t) {
  if (!QL_TRY(TableExists(c, t.name))) {
    QL_CHECK(c.Exec(CreateTableSql(t, t.name)));
    return CreateIndexes(c, t);
  }
  auto existing = QL_TRY(ExistingColumns(c, t.name));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (existing.contains(t.columns[i])) continue;
    QL_CHECK(c.Exec("ALTER TABLE \"" + t.name + "\" ADD COLUMN " + AddedColumnDecl(t.columns[i], t.defs[i])));
  }
  QL_CHECK(CreateIndexes(c, t));
  auto keys = QL_TRY(ExistingForeignKeys(c, t.name));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& def = t.defs[i];
    if (def.references != nullptr && !keys.contains({t.columns[i], def.references})) {
      // One missing key is enough: the rebuild applies the full definition, so the remaining
      // columns need no check.
      return RebuildWithForeignKeys(c, t);
    }
  }
  return {};
}

}  // namespace

Result<void> autoMigrate(Database& db) {
  return db.With([](Connection& c) -> Result<void> {
    // Tables are migrated one by one and the first error stops the loop. No transaction may be
    // open here, because a rebuild issues its own BEGIN and SQLite does not nest them.
    for (const TableDef& t : Tables()) QL_CHECK(MigrateTable(c, t));
    return {};
  });
}

void seedDefaults(Database& db, const ConfigData& config, const Logger& main_log) {
  auto count = db.QueryValue("SELECT count(*) FROM timer_rates");
  // Any existing rate, or a failed count, skips the settings below as well as the rates.
  if (!count || (*count && std::get<int64_t>(**count) > 0)) return;
  main_log.Info("seeding default timer rates");
  int64_t position = 0;
  for (const RatePrice& seeded : SeededRates()) {
    // Incremented before use, so the first seeded rate gets position 1.
    TimerRate rate = StartingRateRow(seeded, ++position);
    (void)InsertRecord(db, rate);
  }
  (void)SetSetting(db, "machineName", config.Machine.Name, "general");
  (void)SetSetting(db, "timezone", config.Machine.Timezone, "general");
}

Result<std::string> GetSetting(Database& db, std::string_view key) {
  auto setting = QL_TRY(SelectRecord<Settings>(db, "WHERE key = ? ORDER BY key LIMIT 1", {std::string(key)}));
  return setting ? setting->value : std::string();
}

// Looks the key up first to choose between insert and update. An update replaces the category too,
// so callers pass the one they want kept.
Result<void> SetSetting(Database& db, std::string_view key, std::string_view value, std::string_view category) {
  auto existing = QL_TRY(SelectRecord<Settings>(db, "WHERE key = ? ORDER BY key LIMIT 1", {std::string(key)}));
  if (!existing) {
    Settings row{std::string(key), std::string(value), std::string(category)};
    return db.With([&](Connection& c) { return InsertRecord(c, row); });
  }
  QL_CHECK(db.Exec("UPDATE settings SET value = ?, category = ? WHERE key = ?",
                   {std::string(value), std::string(category), std::string(key)}));
  return {};
}

// Exact spellings only, without trimming or case folding: "tRUE" and "1 " both give nullopt.
std::optional<bool> ParseBoolText(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

bool IsFirstBoot(Database& db) {
  auto value = GetSetting(db, "first_boot_complete");
  if (!value) return true;
  // A key never written reads as empty text, which parses to nullopt and so counts as first boot,
  // as does any unrecognised text.
  return ParseBoolText(*value) != std::optional<bool>(true);
}

}  // namespace quenlark
