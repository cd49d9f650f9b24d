// The test's own view of the records' database, through ODBC as any reporting
// tool would see it: every row of a table as texts, and plain statements. It
// shares no code with the product's database path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

using DbRow = std::map<std::string, std::optional<std::string>>;  // column (lower case) -> value

// Every row of table; false with why when it cannot be read.
bool ReadDbTable(const std::wstring &connection, const std::string &table,
                 std::vector<DbRow> *rows, std::string *why);
// Runs one statement with autocommit; false with why on failure.
bool ExecDb(const std::wstring &connection, const std::string &sql, std::string *why);

// The host path of a folder or file for a driver that runs on the host
// (SQLite's): Wine's own mapping. Empty when not under Wine.
std::string HostPath(const std::wstring &path);

// A SQLite database, records.db in dir (a folder path ending in a separator),
// with extra attributes appended to the connection string.
std::wstring SqliteConnection(const std::wstring &dir, const std::string &extra);

// The PostgreSQL server the runner script started (VQ_PG_PORT, VQ_PG_PASSWORD),
// and a database of its own for a test (made afresh). Empty when there is none.
std::wstring PgConnection(const std::string &database, const std::string &password);
std::string PgPassword();
bool MakePgDatabase(const std::string &name, std::string *why);
// Asks the runner script to stop or resume the server, and waits until it has.
bool PgControl(const std::string &request, std::string *why);
