/*
 * Gives tests a second way into a database, over ODBC: read a whole table as text, run a
 * statement, make a fresh PostgreSQL database, or ask a runner script for something. The reading
 * and executing calls each build their own Session through Open and drop it on return, so no
 * connection state carries over from one call to the next. Failures come back as false with a
 * reason in why, built from the driver's diagnostics where a handle has them. The connection
 * builders only assemble strings; nothing is contacted until one is used.
 */
#include "tests/db/db_access.h"

#include <windows.h>

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "tests/support/bench.h"

namespace {

std::string Utf8(const wchar_t *text)
{
    // With length -1 the count includes the terminator: "abc" gives n = 4 and a string of 3, and
    // the second call's last byte lands on the string's own terminator. Empty text gives 1 and a
    // failure 0; both return an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Joins the handle's diagnostic records, numbered from 1, as "state message; ". It must run before
// the handle is freed, since the records belong to it.
std::string Diag(SQLSMALLINT type, SQLHANDLE h)
{
    std::string out;
    SQLWCHAR state[6], message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1; SQLGetDiagRecW(type, h, i, state, &native, message, 1024, &length) ==
                            SQL_SUCCESS;
         i++)
        out += Utf8(reinterpret_cast<wchar_t *>(state)) + " " +
               Utf8(reinterpret_cast<wchar_t *>(message)) + "; ";
    return out;
}

// Owns the environment and connection. Teardown order matters: disconnect, free the connection,
// then the environment it was allocated from. Statements are freed by the callers before this
// runs.
struct Session {
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    ~Session()
    {
        if (dbc) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env)
            SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
};

bool Open(Session *s, const std::wstring &connection, std::string *why)
{
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &s->env);
    SQLPOINTER version = reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3));
    // The ODBC version has to be set before a connection can be allocated from the environment.
    SQLSetEnvAttr(s->env, SQL_ATTR_ODBC_VERSION, version, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, s->env, &s->dbc);
    std::wstring text = connection;
    SQLRETURN rc = SQLDriverConnectW(s->dbc, nullptr, reinterpret_cast<SQLWCHAR *>(&text[0]),
                                     SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc))
        return true;
    *why = "connect: " + Diag(SQL_HANDLE_DBC, s->dbc);
    // Freed and nulled here so the destructor does not disconnect a connection that was never
    // made; the environment is still left to it.
    SQLFreeHandle(SQL_HANDLE_DBC, s->dbc);
    s->dbc = nullptr;
    return false;
}

std::string Env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}

}  // namespace

bool ReadDbTable(const std::wstring &connection, const std::string &table, std::vector<DbRow> *rows,
                 std::string *why)
{
    // Cleared before connecting, so a failed call leaves no rows from an earlier one.
    rows->clear();
    Session s;
    if (!Open(&s, connection, why))
        return false;
    SQLHSTMT st = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &st);
    std::wstring sql = L"SELECT * FROM " + Widen(table);
    if (!SQL_SUCCEEDED(SQLExecDirectW(st, reinterpret_cast<SQLWCHAR *>(&sql[0]), SQL_NTS))) {
        *why = "select: " + Diag(SQL_HANDLE_STMT, st);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return false;
    }
    SQLSMALLINT count = 0;
    SQLNumResultCols(st, &count);
    std::vector<std::string> names;
    for (SQLSMALLINT c = 1; c <= count; c++) {
        SQLWCHAR name[128] = {};
        SQLSMALLINT length = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeColW(st, c, name, 128, &length, &type, &size, &digits, &nullable);
        std::string n = Utf8(reinterpret_cast<wchar_t *>(name));
        // Lowercased so lookups by column name do not depend on the case a driver reports.
        for (char &ch : n)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        names.push_back(n);
    }
    while (SQL_SUCCEEDED(SQLFetch(st))) {
        DbRow row;
        for (SQLSMALLINT c = 1; c <= count; c++) {
            // SQLGetData takes this buffer's size in bytes, while SQLDescribeColW above takes its
            // in characters.
            static wchar_t value[4096];
            SQLLEN got = 0;
            value[0] = L'\0';
            SQLGetData(st, c, SQL_C_WCHAR, value, sizeof value, &got);
            // SQL NULL becomes nullopt, which keeps it distinct from an empty string. ODBC columns
            // count from 1, names from 0.
            if (got == SQL_NULL_DATA)
                row[names[c - 1]] = std::nullopt;
            else
                row[names[c - 1]] = Utf8(value);
        }
        rows->push_back(row);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return true;
}

bool ExecDb(const std::wstring &connection, const std::string &sql, std::string *why)
{
    Session s;
    if (!Open(&s, connection, why))
        return false;
    SQLHSTMT st = nullptr;
    SQLAllocHandle(SQL_HANDLE_STMT, s.dbc, &st);
    std::wstring text = Widen(sql);
    bool ok = SQL_SUCCEEDED(SQLExecDirectW(st, reinterpret_cast<SQLWCHAR *>(&text[0]), SQL_NTS));
    if (!ok)
        *why = sql + ": " + Diag(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return ok;
}

std::string HostPath(const std::wstring &path)
{
    typedef char *(CDECL * UnixName)(const wchar_t *);
    UnixName toUnix = reinterpret_cast<UnixName>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    // Only Wine's kernel32 exports this function; elsewhere the result is an empty string.
    if (!toUnix)
        return std::string();
    char *name = toUnix(path.c_str());
    if (!name)
        return std::string();
    std::string out = name;
    // The returned name lives on the process heap and is the caller's to free, hence the copy
    // first.
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

std::string PgPassword()
{
    return Env("VQ_PG_PASSWORD");
}

std::wstring SqliteConnection(const std::wstring &dir, const std::string &extra)
{
    std::string host = HostPath(dir);
    // Joined as is: the folder must end in its separator, and extra must start with its own
    // semicolon.
    return Widen("Driver={SQLite3};Database=" + host + "records.db" + extra);
}

std::wstring PgConnection(const std::string &database, const std::string &password)
{
    std::string port = Env("VQ_PG_PORT");
    // An empty string means no server is configured; MakePgDatabase turns that into its error.
    if (port.empty())
        return std::wstring();
    return Widen("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + port + ";Database=" +
                 database + ";Uid=velquor;Pwd={" + password + "}");
}

bool MakePgDatabase(const std::string &name, std::string *why)
{
    std::wstring admin = PgConnection("postgres", PgPassword());
    if (admin.empty()) {
        *why = "no PostgreSQL server (VQ_PG_PORT)";
        return false;
    }
    std::string ignored;
    // The drop's outcome is ignored: if the old database survives, the create fails and reports
    // why. Both go through the postgres database because a connection cannot drop the one it is
    // using.
    ExecDb(admin, "DROP DATABASE IF EXISTS " + name, &ignored);
    return ExecDb(admin, "CREATE DATABASE " + name, why);
}

bool PgControl(const std::string &request, std::string *why)
{
    std::wstring dir = Widen(Env("VQ_PG_CONTROL"));
    if (dir.empty()) {
        *why = "no control folder (VQ_PG_CONTROL)";
        return false;
    }
    std::wstring done = dir + L"\\" + Widen(request) + L".done";
    // A leftover answer from an earlier identical request would end the wait at once, so it is
    // removed before the request is written.
    DeleteFileW(done.c_str());
    if (!WriteTextFile(dir + L"\\" + Widen(request) + L".request", request)) {
        *why = "the request could not be written";
        return false;
    }
    bool ok = WaitUntil([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; },
                        120000);
    DeleteFileW(done.c_str());
    if (!ok)
        *why = "the runner script did not answer " + request;
    return ok;
}
