// The pure parts of the records' database path: masking passwords, the spool's
// name, the record's columns, the history's order and table, and the options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/options.h"
#include "records/db_text.h"
#include "records/history.h"
#include "records/record.h"
#include "records/secret.h"
#include "tests/support/cli_line.h"

namespace {

// With connection left null only the PWD= and Password= forms inside text can be masked; a
// connection string also gives MaskSecrets the password's own value to look for. The result is
// copied into a std::string before the local buffer goes, so EXPECT_EQ compares contents and not
// pointers.
std::string Masked(const char *text, const char *connection = nullptr)
{
    char out[1024];
    MaskSecrets(text, connection, out, sizeof out);
    return out;
}

std::string Bare(const char *connection)
{
    char out[1024];
    ConnectionWithoutSecrets(connection, out, sizeof out);
    return out;
}

// The 64 bytes leave ample room for a name, which is 25 characters whatever the length of the
// connection string.
std::string SpoolName(const char *connection)
{
    char out[64];
    ConnectionSpoolName(connection, out, sizeof out);
    return out;
}

// Builds a record with just what the history needs to order, merge and print it. The id may be
// empty, which OrderHistory treats as a record of its own.
CliRecord Record(const char *time, const char *id, const char *verdict)
{
    // Zeroing makes every text empty and every count zero, so the fields a test doesn't set print
    // the same on every run.
    CliRecord r = {};
    snprintf(r.time, sizeof r.time, "%s", time);
    snprintf(r.recordId, sizeof r.recordId, "%s", id);
    snprintf(r.verdict, sizeof r.verdict, "%s", verdict);
    snprintf(r.serial, sizeof r.serial, "VQ1");
    snprintf(r.test, sizeof r.test, "auto");
    // -1 stands for a figure that was not read. The zero left by the initializer would be a real
    // reading of 0.
    r.originalMaxPower = -1;
    return r;
}

}  // namespace

// A value ends at the next semicolon, at a line end, or, when it opens with a brace, at the first
// closing brace that isn't doubled. In Pwd={a;b}}c};Port=5432 the semicolon is inside the braces
// and }} is a literal brace, so the value ends at the brace after c and Port survives. An unclosed
// brace takes all that follows, and an empty password is masked like a full one.
TEST(Secrets, EveryPasswordFormIsMaskedAndNothingElse)
{
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"DSN=line;UID=qa;PWD=s3cret", "DSN=line;UID=qa;PWD=***"},
        {"DSN=line;PWD=s3cret;UID=qa", "DSN=line;PWD=***;UID=qa"},
        {"pwd=a;Password=b;PASSWORD=c;PassWord = d ;x=1",
         "pwd=***;Password=***;PASSWORD=***;PassWord = ***;x=1"},
        {"Driver={PostgreSQL Unicode};Pwd={a;b}}c};Port=5432",
         "Driver={PostgreSQL Unicode};Pwd=***;Port=5432"},
        {"PWD={unclosed;Port=1", "PWD=***"},
        {"PWD=", "PWD=***"},
        {"PWD=x\r\nnext line", "PWD=***\r\nnext line"},
        // Keys that only end in pwd or password are other keys.
        {"OLDPWD=keep;MyPassword=keep;Pwd2=keep", "OLDPWD=keep;MyPassword=keep;Pwd2=keep"},
        // A driver's message quoting the connection string.
        {"[08001] connection 'Server=db;Password=hunter22' failed",
         "[08001] connection 'Server=db;Password=***"},
        {"no secret here", "no secret here"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, Masked(c.text));
    }
}

// A driver may repeat the password without its key, so MaskSecrets also searches the text for the
// value it finds in the connection string.
TEST(Secrets, APasswordQuotedAloneInAMessageIsMaskedToo)
{
    // The braces only quote the value: the password is hunter;22. The message holds it both bare
    // and braced, and the braced copy must go together with its braces, giving (password ***).
    const char *connection = "Server=db;Uid=qa;Pwd={hunter;22}";
    EXPECT_EQ("login failed for qa with *** (password ***)",
              Masked("login failed for qa with hunter;22 (password {hunter;22})", connection));
    // Doubled braces: the driver reads one.
    EXPECT_EQ("bad ***", Masked("bad ab}cd", "PWD={ab}}cd}"));
    // Too short to be told from ordinary words: left to the key form.
    EXPECT_EQ("the cat", Masked("the cat", "PWD=cat"));
    // Cut, never overrun.
    char small[8];
    // The fill makes a write past the stated capacity visible, as a zeroed buffer would hide a
    // stray terminator.
    memset(small, 'X', sizeof small);
    // The capacity passed is 6 although the array has 8 bytes. The masked text PWD=***;and more is
    // therefore cut to five characters and a terminator, and bytes 6 and 7 must keep their X.
    MaskSecrets("PWD=secret;and more", nullptr, small, 6);
    EXPECT_STREQ("PWD=*", small);
    EXPECT_EQ('X', small[6]);
}

// The spool's name is derived from the connection string once its password is out, so changing a
// password still finds the records already spooled, while another server gets a spool of its own.
TEST(Secrets, TheSpoolIsNamedByTheConnectionWithoutItsPassword)
{
    // Removing the last pair leaves the semicolon before it in place, so this result ends in one,
    // unlike a string that never had a password.
    EXPECT_EQ("DSN=line;UID=qa;", Bare("DSN=line;UID=qa;PWD=s3cret"));
    // The blanks around the key and after the closing brace go with the pair. Inside the braces
    // both semicolons and the doubled brace belong to the value, so the cut ends at the brace
    // after c.
    EXPECT_EQ("DSN=line;UID=qa", Bare("DSN=line; Password = {a;b}};c} ;UID=qa"));
    EXPECT_EQ("Server=db", Bare("Server=db"));

    std::string a = SpoolName("Driver={PostgreSQL Unicode};Server=db;Uid=qa;Pwd=one");
    EXPECT_EQ(a, SpoolName("Driver={PostgreSQL Unicode};Server=db;Uid=qa;Pwd=two"));
    // Without its password the first string still ends in a semicolon and this one doesn't, yet
    // both must give one name: a trailing separator may not count.
    EXPECT_EQ(a, SpoolName("Driver={PostgreSQL Unicode};Server=db;Uid=qa"));
    EXPECT_NE(a, SpoolName("Driver={PostgreSQL Unicode};Server=db2;Uid=qa;Pwd=one"));
    EXPECT_EQ(25u, a.size());  // db- and 16 digits and .jsonl
    EXPECT_EQ(0u, a.find("db-"));
    // find returns the first match, so this proves both that the name ends in .jsonl and that the
    // extension occurs once.
    EXPECT_EQ(a.size() - 6, a.find(".jsonl"));
    EXPECT_EQ(std::string::npos, a.find("one"));
}

// The column list is the single source for the header, the row and the reading back. Each column
// of a full record is written as text, set into a second record and then compared through the CSV
// row.
TEST(RecordColumns, OneListMakesTheCsvHeaderAndEveryColumnReadsBack)
{
    char header[4096];
    FormatCsvHeader(header, sizeof header);
    std::string names;
    // The expected header is built from the list itself, so a new column needs no change here; the
    // check of the first six names below still pins where the header starts.
    for (int c = 0; c < CliColumnCount(); c++)
        names += std::string(c ? "," : "") + CliColumnAt(c).name;
    EXPECT_EQ(names + "\r\n", header);
    EXPECT_EQ(0u, names.find("time,station,lot,tool_version,port,serial,"));

    // The texts hold what CSV has to quote or treat with care: a comma, quotes, a line feed, a
    // leading equals sign and backslashes. The numbers sit at edges, such as a status of
    // 4294967295, the top of 32 bits.
    CliRecord full = {};
    strcpy(full.time, "2026-12-16T20:31:05Z");
    strcpy(full.station, "ST, 1");
    strcpy(full.lot, "PO-7");
    strcpy(full.toolVersion, "1.0.0");
    full.port = 0xABCDEF01u;
    strcpy(full.serial, "=SUM(A1)");
    strcpy(full.description, "d\"q\"");
    strcpy(full.test, "auto");
    full.size = 262144;
    strcpy(full.verdict, "RESTORE FAIL");
    full.originalMaxPower = 0;
    full.status = 4294967295u;
    strcpy(full.detail, "x\ny");
    strcpy(full.log, "C:\\logs\\a.log");
    // Only the second speed is tested, so the columns of the first must come out in a form that
    // reads back as untested and not as a test with zero counts.
    full.bauds[1] = {1, 1, 2, 3, 4, 5, 6};
    full.clockMeasured = 1;
    full.clockErrorPpm = -30123;  // slow: the one signed column
    CliRecord back = {};
    // A value other than the expected 0 is put here first: had the column not been set, the 0 left
    // by the initializer would pass for a successful read.
    back.originalMaxPower = 1234;
    for (int c = 0; c < CliColumnCount(); c++) {
        char text[1100];
        CliColumnText(full, c, text, sizeof text);
        EXPECT_EQ(1, SetCliColumnText(&back, c, text)) << CliColumnAt(c).name << " " << text;
        int64_t number = 0;
        // CliColumnNumber returns 0 for a column that has no number to give, either because it is
        // a text column or because the record lacks the figure. A missing figure must be written
        // as empty text, not as 0.
        int present = CliColumnNumber(full, c, &number);
        if (CliColumnAt(c).kind == CLI_COLUMN_NUMBER) {
            std::string want = present ? std::to_string(number) : std::string();
            EXPECT_EQ(want, text) << CliColumnAt(c).name;
        } else {
            EXPECT_EQ(0, present);
            // maxBytes is the longest text a column may hold, without the terminator, so no value
            // written may exceed it.
            EXPECT_LE(strlen(text), CliColumnAt(c).maxBytes) << CliColumnAt(c).name;
        }
    }
    // Comparing the two rows covers all columns at once, including any added later, without naming
    // the fields.
    char want[8192], got[8192];
    FormatCsvRow(full, want, sizeof want);
    FormatCsvRow(back, got, sizeof got);
    EXPECT_STREQ(want, got);
    EXPECT_EQ(0, back.bauds[0].tested);
    EXPECT_EQ(1, back.bauds[1].tested);
    EXPECT_EQ(0, back.originalMaxPower);
    EXPECT_EQ(1, back.clockMeasured);
    EXPECT_EQ(-30123, back.clockErrorPpm);

    // Values that are no such value are refused.
    const struct {
        const char *column;
        const char *text;
    } bad[] = {{"port", "4113"}, {"port", "0x"}, {"port", "0x12345678Z"}, {"size", "-1"},
               {"size", "1.0"}, {"size", "18446744073709551616"}, {"status", "4294967296"},
               {"original_maxpower", "2147483648"}, {"tx_1m", "x"}, {"size", "x"},
               {"verdict", "0123456789ABCDEF"}, {"clock_error_ppm", "--5"},
               {"clock_error_ppm", "2147483648"}, {"clock_error_ppm", "1.5"}};
    // The large figures are each one past the top of their type: 18446744073709551616 for 64 bits
    // unsigned, 4294967296 for 32 bits unsigned and 2147483648 for 32 bits signed. A port needs
    // its 0x and hex digits to the end, and the 16-character verdict is too long for its field.
    for (const auto &b : bad) {
        // Columns are found by name so that the table survives a change of their order. A name no
        // longer in the list leaves -1 and stops the test, instead of passing an invalid index on.
        int column = -1;
        for (int c = 0; c < CliColumnCount(); c++)
            if (strcmp(CliColumnAt(c).name, b.column) == 0)
                column = c;
        ASSERT_GE(column, 0) << b.column;
        CliRecord r = {};
        EXPECT_EQ(0, SetCliColumnText(&r, column, b.text)) << b.column << " " << b.text;
    }
    // A configuration test has no size: empty reads back as none, and none is written empty.
    for (int c = 0; c < CliColumnCount(); c++) {
        if (strcmp(CliColumnAt(c).name, "size") != 0)
            continue;
        CliRecord r = {};
        // A size is set beforehand so that the empty text has to clear it.
        r.size = 65536;
        EXPECT_EQ(1, SetCliColumnText(&r, c, ""));
        EXPECT_EQ(0u, r.size);
        int64_t value = 1;
        EXPECT_EQ(0, CliColumnNumber(r, c, &value));
        // The buffer starts with other text, so an untouched buffer can't be taken for an empty
        // column.
        char text[32] = "unset";
        CliColumnText(r, c, text, sizeof text);
        EXPECT_STREQ("", text);
    }
}

// Records from several files are put in order of time and merged by id. The two with id "a" become
// one, the two without an id both stay, and six records leave five.
TEST(History, OldestFirstEachRecordOnceAndOneRowEach)
{
    std::vector<CliRecord> records = {
        Record("2026-12-16T10:00:02Z", "b", "FAIL"),
        Record("2026-12-16T09:59:59Z", "a", "PASS"),
        Record("2026-12-16T10:00:02Z", "c", "SUSPECT"),
        Record("2026-12-16T09:59:59Z", "a", "PASS"),  // the same record from another file
        Record("2026-12-15T23:00:00Z", "", "ERROR"),  // no id: never merged
        Record("2026-12-15T23:00:00Z", "", "ERROR"),
    };
    // The array is reordered in place and the count of records kept is returned; only the first n
    // entries are looked at afterwards. Records b and c share a time and must keep this order.
    int n = OrderHistory(records.data(), static_cast<int>(records.size()));
    ASSERT_EQ(5, n);
    const char *order[] = {"ERROR", "ERROR", "PASS", "FAIL", "SUSPECT"};
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(order[i], records[i].verdict) << i;

    char header[400], row[1200];
    FormatHistoryHeader(header, sizeof header);
    EXPECT_EQ(0u, std::string(header).find("TIME "));
    for (const char *name : {"STATION", "LOT", "PORT", "TEST", "VERDICT", "EEPROM WORDS", "CLOCK ppm", "DETAIL\r\n"})
        EXPECT_NE(std::string::npos, std::string(header).find(name)) << name;
    CliRecord r = Record("2026-12-16T10:00:02Z", "b", "FAIL");
    strcpy(r.station, "LINE-2");
    strcpy(r.lot, "PO-9");
    r.port = 0x1011;
    // A line end inside a detail would break the table into two rows, so it has to appear as
    // \x0d\x0a.
    strcpy(r.detail, "first mismatch\r\nat 4");
    strcpy(r.eepromWords, "AT ONCE");
    r.clockMeasured = 1;
    r.clockErrorPpm = -30000;
    FormatHistoryRow(r, row, sizeof row);
    std::string w = row;
    // Verdict and EEPROM words each take 12 characters and a gap of 2: FAIL is followed by 10
    // blanks and AT ONCE by 7.
    EXPECT_NE(std::string::npos, w.find("FAIL          AT ONCE       -30000")) << w;
    EXPECT_EQ(0u, w.find("2026-12-16T10:00:02Z  LINE-2"));
    for (const char *part : {"PO-9", "0x1011", "auto", "FAIL", "-30000", "first mismatch\\x0d\\x0aat 4\r\n"})
        EXPECT_NE(std::string::npos, w.find(part)) << part << " in " << w;
    // The first line end found is the one that closes the row, so there is none within it.
    EXPECT_EQ(w.size() - 2, w.find("\r\n"));  // one line
    // A record's texts came from a file or the database: shown as adapter text
    // is, so an escape in one steers no terminal, and the columns stay in place.
    CliRecord evil = r;
    strcpy(evil.station, "\x1b[2JST");
    // The bytes C2 9B are the UTF-8 form of the control character U+009B, which some terminals
    // read as the start of an escape sequence. It is shown by its code point, as \x9b.
    strcpy(evil.lot, "L\tOT\xc2\x9b");
    strcpy(evil.test, "1M\x07");
    strcpy(evil.detail, "\x1b]0;pwned\x07 a long detail\\ with every byte kept");
    char evilRow[1200];
    FormatHistoryRow(evil, evilRow, sizeof evilRow);
    std::string e = evilRow;
    EXPECT_EQ(std::string::npos, e.find_first_of("\x1b\x07\t")) << e;
    EXPECT_EQ(std::string::npos, e.find("\xc2\x9b")) << e;
    // Pads a shown text to its column's width plus the two-blank gap. The text may not be longer
    // than that, or the unsigned subtraction would wrap.
    auto column = [](const std::string &shown, size_t width) {
        return shown + std::string(width + 2 - shown.size(), ' ');
    };
    // Widths count the characters shown, not the bytes stored: the tab in the lot becomes the four
    // characters \x09, and 1M\x07 exactly fills its six. Padding before escaping would push the
    // later columns to the right.
    std::string start = column("2026-12-16T10:00:02Z", 20) + column("\\x1b[2JST", 15) +
                        column("L\\x09OT\\x9b", 15) + column("0x1011", 10) + column("1M\\x07", 6) + "FAIL";
    EXPECT_EQ(start, e.substr(0, start.size())) << e;
    // A backslash already in the text is doubled, so it can't be mistaken for the start of an
    // escape the table wrote.
    EXPECT_NE(std::string::npos, e.find("  \\x1b]0;pwned\\x07 a long detail\\\\ with every byte kept\r\n")) << e;
    strcpy(r.lot, "");
    strcpy(r.detail, "");
    // The figure -30000 is still in the record; the flag alone decides whether it is shown.
    r.clockMeasured = 0;
    FormatHistoryRow(r, row, sizeof row);
    EXPECT_EQ(std::string::npos, std::string(row).find("-30000")) << row;
    // An empty lot is shown as a dash, so the gap isn't read as a shifted column. LINE-2 and 11
    // blanks make up the 15 and 2 of the station's column.
    EXPECT_NE(std::string::npos, std::string(row).find("LINE-2           -  ")) << row;
}

TEST(DbOptions, TheDatabaseCommandsAndOptionsParse)
{
    CliOptions o = ParseCliLine({L"test", L"--db", L"DSN=line;PWD=x", L"--lot", L"PO-1", L"--station",
                          L"ST-2", L"--json", L"r.jsonl"});
    ASSERT_EQ(CLI_TEST, o.command) << o.error;
    EXPECT_STREQ(L"DSN=line;PWD=x", o.db);
    EXPECT_STREQ(L"PO-1", o.lot);
    EXPECT_STREQ(L"ST-2", o.station);

    o = ParseCliLine({L"sync", L"--db", L"DSN=line"});
    ASSERT_EQ(CLI_SYNC, o.command) << o.error;
    EXPECT_STREQ(L"DSN=line", o.db);
    // An option not given reads as empty text, not as a null pointer.
    EXPECT_STREQ(L"", o.spool);
    // sync alone lists the spools; --spool names the one to send.
    o = ParseCliLine({L"sync"});
    ASSERT_EQ(CLI_SYNC, o.command) << o.error;
    EXPECT_STREQ(L"", o.db);
    o = ParseCliLine({L"sync", L"--spool", L"db-0123456789abcdef.jsonl", L"--db", L"DSN=line"});
    ASSERT_EQ(CLI_SYNC, o.command) << o.error;
    EXPECT_STREQ(L"db-0123456789abcdef.jsonl", o.spool);

    o = ParseCliLine({L"history", L"--serial", L"VQ1", L"--from", L"a.jsonl", L"b.jsonl", L"--json"});
    ASSERT_EQ(CLI_HISTORY, o.command) << o.error;
    EXPECT_STREQ(L"VQ1", o.historySerial);
    // --from takes each argument up to the next option, so --json ends the list at two files.
    ASSERT_EQ(2, o.fromCount);
    EXPECT_STREQ(L"b.jsonl", o.from[1]);
    EXPECT_EQ(1, o.json);
    o = ParseCliLine({L"history", L"--db", L"DSN=x", L"--serial", L"VQ1"});
    ASSERT_EQ(CLI_HISTORY, o.command) << o.error;
    EXPECT_EQ(0, o.json);

    // The trace header's command never carries the database, lot or station.
    o = ParseCliLine({L"test", L"--db", L"DSN=line;PWD=hunter22", L"--lot", L"L", L"--station", L"S"});
    wchar_t command[400];
    FormatTraceCommand(o, command, 400);
    // The command is put together from the parsed options, not copied from the line: the mode,
    // size and pattern appear with their defaults although none was typed.
    EXPECT_STREQ(L"test --auto --size 256K --pattern all", command);
}

// Each line must be refused with a reason, and that reason must not give the password away once it
// has gone through the masking.
TEST(DbOptions, UnusableLinesAreUsageErrorsThatNeverQuoteAPassword)
{
    std::wstring longName(64, L'n');
    // The password stands near the front, so a message that quoted even a short piece of this
    // overlong string would show it.
    std::wstring longDb = L"DSN=x;PWD=hunter22;" + std::wstring(1100, L'a');
    // The rows hold bare pointers, so longName and longDb have to outlive the table.
    const std::vector<std::vector<const wchar_t *>> lines = {
        {L"sync", L"--spool", L"db-0123456789abcdef"},
        {L"sync", L"--spool", L"a", L"--spool", L"b", L"--db", L"DSN=a;PWD=hunter22"},
        {L"sync", L"--spool", L"", L"--db", L"DSN=a;PWD=hunter22"},
        {L"sync", L"--db"},
        {L"sync", L"--db", L""},
        {L"sync", L"--db", L"DSN=a;PWD=hunter22", L"--db", L"DSN=b;PWD=hunter22"},
        {L"sync", L"--json", L"x"},
        {L"sync", L"--db", longDb.c_str()},
        {L"history", L"--db", L"DSN=a;PWD=hunter22"},
        {L"history", L"--serial", L"S"},
        {L"history", L"--serial", L"S", L"--db", L"DSN=a;PWD=hunter22", L"--from", L"f"},
        {L"history", L"--serial", L"S", L"--from"},
        {L"history", L"--serial", L"S", L"--serial", L"T", L"--from", L"f"},
        {L"history", L"--serial", L"", L"--from", L"f"},
        {L"test", L"--db", L"DSN=a;PWD=hunter22", L"--db", L"DSN=a;PWD=hunter22"},
        {L"test", L"--db"},
        {L"test", L"--lot", longName.c_str()},
        {L"test", L"--lot", L"a\tb"},
        {L"test", L"--station", L""},
        {L"list", L"--db", L"DSN=a;PWD=hunter22"},
        {L"test", L"DSN=a;PWD=hunter22"},
    };
    for (const auto &line : lines) {
        CliOptions o = ParseCliLine(line);
        std::wstring shown;
        for (const wchar_t *a : line)
            shown += std::wstring(a).substr(0, 40) + L" ";
        // Only the first 40 characters of each argument are shown, to keep a failure readable.
        SCOPED_TRACE(std::string(shown.begin(), shown.end()));
        EXPECT_EQ(CLI_USAGE_ERROR, o.command);
        EXPECT_NE(L'\0', o.error[0]);
        // What the console prints: the reason, masked.
        char reason[400], masked[400];
        size_t n = 0;
        // Narrows the reason a character at a time and stops one short of the buffer, leaving room
        // for the terminator.
        for (; o.error[n] && n + 1 < sizeof reason; n++)
            reason[n] = static_cast<char>(o.error[n]);
        reason[n] = '\0';
        // No connection string is passed, so only the key form is masked: a reason that quoted the
        // bare password would fail the next check.
        MaskSecrets(reason, nullptr, masked, sizeof masked);
        EXPECT_EQ(std::string::npos, std::string(masked).find("hunter22")) << masked;
    }
    // A 63-byte name fits, and so does a name of 21 three-byte characters.
    std::wstring fits(63, L'n'), wide(21, L'\x20AC'), tooWide(22, L'\x20AC');
    // The limit is 63 bytes of UTF-8, not characters. The sign used here takes three bytes, so 21
    // of them make 63 and fit, while 22 make 66.
    EXPECT_EQ(CLI_TEST, ParseCliLine({L"test", L"--lot", fits.c_str()}).command);
    EXPECT_EQ(CLI_TEST, ParseCliLine({L"test", L"--station", wide.c_str()}).command);
    EXPECT_EQ(CLI_USAGE_ERROR, ParseCliLine({L"test", L"--station", tooWide.c_str()}).command);
}

// Only what says nothing answered is the spool's case; an answer that refuses
// (a driver, a DSN, a file, a login) is the connection's own fault.
TEST(DbConnect, ANoAnswerIsToldApartFromAConnectionThatCannotWork)
{
    // The state alone doesn't settle the case: 08001 comes both with a refused network connection,
    // which is no answer, and with a failed login, where the server did answer. The message then
    // decides.
    struct Case {
        const char *state;
        const char *message;
        DbConnectFailure want;
    } cases[] = {
        {"08001", "could not connect to server: Connection refused", DB_FAILURE_NO_ANSWER},
        {"08001", "connection to server at \"127.0.0.1\", port 5432 failed: timeout expired",
         DB_FAILURE_NO_ANSWER},
        {"08S01", "communication link failure", DB_FAILURE_NO_ANSWER},
        {"HYT00", "login timeout expired", DB_FAILURE_NO_ANSWER},
        {"HYT01", "", DB_FAILURE_NO_ANSWER},
        {"", "", DB_FAILURE_NO_ANSWER},
        {"IM002", "Data source name not found and no default driver specified", DB_FAILURE_FAULT},
        {"IM003", "Specified driver could not be loaded", DB_FAILURE_FAULT},
        {"01000", "[unixODBC][Driver Manager]Can't open lib 'SQLite 3' : file not found",
         DB_FAILURE_FAULT},
        {"HY000", "unable to open database file", DB_FAILURE_FAULT},
        // A malformed string: a '{' never closed swallows the rest into a value or
        // into the driver's name (what the SQLite driver and unixODBC answer).
        {"HY000", "[SQLite]connect failed", DB_FAILURE_FAULT},
        {"01000",
         "[unixODBC][Driver Manager]Can't open lib 'SQLite3;Database=/srv/qa.db;PWD=***' : file not found",
         DB_FAILURE_FAULT},
        {"28000", "Login failed for user 'line'", DB_FAILURE_FAULT},
        {"28P01", "password authentication failed", DB_FAILURE_FAULT},
        {"08004", "Server rejected the connection", DB_FAILURE_FAULT},
        {"08001", "FATAL:  password authentication failed for user \"line\"", DB_FAILURE_FAULT},
        {"08001", "FATAL:  database \"qa\" does not exist", DB_FAILURE_FAULT},
        {"42501", "permission denied for schema public", DB_FAILURE_FAULT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, ClassifyConnectFailure(c.state, c.message)) << c.state << " " << c.message;
    // Null pointers count as empty texts, and a failure that says nothing is taken as no answer.
    EXPECT_EQ(DB_FAILURE_NO_ANSWER, ClassifyConnectFailure(nullptr, nullptr));
}

TEST(DbConnect, ASpoolIsListedWithItsRecordsAndConnection)
{
    char line[200];
    size_t n = FormatSpoolListing("db-0123456789abcdef.jsonl", 2, 0,
                                  "Driver={SQLite 3};Database=/srv/qa.db;PWD=***", line, sizeof line);
    EXPECT_STREQ("db-0123456789abcdef.jsonl       2 records  Driver={SQLite 3};Database=/srv/qa.db;"
                 "PWD=***\r\n",
                 line);
    EXPECT_EQ(strlen(line), n);
    // The singular is used for one record, the unreadable lines are mentioned only when there are
    // some, and an empty connection is replaced by a remark.
    FormatSpoolListing("db-0123456789abcdef.jsonl", 1, 3, "", line, sizeof line);
    EXPECT_STREQ("db-0123456789abcdef.jsonl       1 record  (+3 unreadable)  (connection not noted: "
                 "made by an earlier version)\r\n",
                 line);
    char small[40];
    n = FormatSpoolListing("db-0123456789abcdef.jsonl", 2, 0, "DSN=x", small, sizeof small);
    // The text is longer than the buffer, so it is cut, and the returned length is what was really
    // stored: 39 characters. The line end has its room kept, so a cut listing still ends its line.
    EXPECT_EQ(sizeof small - 1, n);
    EXPECT_EQ("\r\n", std::string(small).substr(n - 2));
}
