/*
 * Data-driven Qt tests check that CompactDocuments::readReceipt and readBranchManifest, whenever
 * they accept a body, yield what QJsonDocument::fromJson followed by the launcher's object readers
 * (GameFileInfo, LauncherTemporaries, QJsonValue::toInt) would yield for the same bytes. Each
 * _data slot builds bodies from small splicing helpers and marks whether the compact reader should
 * take them. Each test slot then checks that a refused body is left exactly as handed in. For a
 * taken body, it checks that the bytes are kept verbatim and carry JsonParseBound::estimate of
 * themselves, that the body parses as an object without error, and that every field read matches
 * the object's. Rows range over well-formed shapes, wrong types, duplicate and escaped keys,
 * number and depth edges, and malformed JSON.
 */
#include "jobs/CompactDocuments.h"
#include "jobs/GameFileInfo.h"
#include "jobs/JsonParseBound.h"
#include "jobs/LauncherTemporaries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The receipt and the branch manifest read as records must give what the framework's objects give,
// read as the rest of the launcher reads them; a body the records reader leaves to the framework
// must be one it really can't vouch for, and every body it takes must be one the framework parses. What
// it adds up of the framework's parse as it reads is what a scan of the body estimates.
class TestCompactDocuments : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs each slot once for every row its _data twin adds, and the slot fetches the
    // columns by name.
    void receiptReadsAsTheObjectDoes_data();
    void receiptReadsAsTheObjectDoes();
    void manifestReadsAsTheObjectDoes_data();
    void manifestReadsAsTheObjectDoes();
};

namespace
{
// Two distinct strings of 64 lowercase hex characters serve as well-formed digest texts; the rows
// vary them by case, length and characters to get non-canonical ones.
const QByteArray hashA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const QByteArray hashB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Every argument is a raw JSON fragment spliced in verbatim, so a row can pass a number, an
// unquoted value or a broken text; record("\"a\"") gives {"path": "a", "size": "12",
// "lastModified": "1700", "hash": "<hashA>"}.
QByteArray record(const QByteArray& path, const QByteArray& size = "\"12\"", const QByteArray& time = "\"1700\"",
                  const QByteArray& hash = "\"" + hashA + "\"")
{
    return "{\"path\": " + path + ", \"size\": " + size + ", \"lastModified\": " + time + ", \"hash\": " + hash + "}";
}

// The fragment `more` lands right after branch, so it must start with a comma, as in ", \"n\":
// 0.0"; with none the receipt holds version "1.0", branch "main" and the given records.
QByteArray receiptWith(const QByteArray& records, const QByteArray& more = QByteArray())
{
    return "{\"version\": \"1.0\", \"branch\": \"main\"" + more + ", \"gameFiles\": [" + records + "]}";
}

// Builds depth opening brackets then depth closing ones, so nested(3) is "[[[]]]", an array nested
// three levels below where it is placed.
QByteArray nested(int depth)
{
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

// The resource object is fixed and never compared; it is only there so each entry has the shape of
// a published one.
QByteArray entry(const QByteArray& path, const QByteArray& hash = "\"" + hashA + "\"")
{
    return "{\"path\": " + path + ", \"validation_hash\": " + hash +
           ", \"resource\": {\"hash\": \"r\", \"parts\": 1, \"size\": 5}}";
}

// The launcher fragment replaces the whole launcher_version value, and `more` goes after the patch
// tree nodes with a leading comma. Of the three fixed nodes, only the first has a text version
// ("0.9"), so it is the only one the reader may list.
QByteArray manifestWith(const QByteArray& entries, const QByteArray& launcher = "{\"required\": 4, \"latest\": 6}",
                        const QByteArray& more = QByteArray())
{
    return "{\"launcher_version\": " + launcher +
           ", \"patch_tree_nodes\": [{\"version\": \"0.9\", \"target\": \"1.0\"}, {\"version\": 7}, 3]" + more +
           ", \"current_game_manifest\": {\"version\": \"1.0\", \"files\": [" + entries + "]}}";
}
} // namespace

// A row marked taken must make readReceipt return a value; any other row must come back empty with
// its input unchanged.
void TestCompactDocuments::receiptReadsAsTheObjectDoes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("taken"); // the records reader reads it (else it is left to the framework)

    // The second record carries size "0", lastModified "-5" and hashB, so zero, a negative time
    // and a second digest all reach the comparison.
    const QByteArray two = record("\"a/b.pak\"") + ", " + record("\"c.pak\"", "\"0\"", "\"-5\"", "\"" + hashB + "\"");
    QTest::newRow("as the launcher writes it") << receiptWith(two) << true;
    // With every key absent, toString() on the missing values gives empty texts, and the reader
    // must report no records and non-text version and branch.
    QTest::newRow("empty object") << QByteArray("{}") << true;
    // toArray() on an object yields an empty array, so a taken read must report zero records here.
    QTest::newRow("gameFiles an object") << QByteArray(R"({"gameFiles": {"path": "a"}})") << true;
    QTest::newRow("gameFiles null, version a number")
        << QByteArray(R"({"version": 1.5, "branch": null, "gameFiles": null})") << true;
    // Each of the six non-object values still counts as one record: the test compares six infos
    // against cachedFileInfo of each value.
    QTest::newRow("records of other types") << receiptWith("5, \"x\", null, [], {}, true") << true;
    QTest::newRow("path a number, size a number") << receiptWith(record("7", "12")) << true;
    // Size texts in forms a strict writer would not produce; the reader need not reject them, only
    // agree with whatever GameFileInfo::cachedFileInfo makes of each.
    QTest::newRow("sizes not as number() writes them")
        << receiptWith(record("\"a\"", "\"007\"") + "," + record("\"b\"", "\" 12 \"") + "," +
                       record("\"c\"", "\"+3\"") + "," + record("\"d\"", "\"-0\"") + "," + record("\"e\"", "\"1e3\"") +
                       "," + record("\"f\"", "\"12x\"") + "," + record("\"g\"", "\"\""))
        << true;
    // The int64 limits and one past each side, plus a 20-digit size, must be read exactly as
    // GameFileInfo reads them.
    QTest::newRow("sizes at and beyond 64 bits")
        << receiptWith(record("\"a\"", "\"9223372036854775807\"", "\"-9223372036854775808\"") + "," +
                       record("\"b\"", "\"9223372036854775808\"", "\"-9223372036854775809\"") + "," +
                       record("\"c\"", "\"99999999999999999999\""))
        << true;
    // Upper case, 63 characters, non-hex characters, spaces, a number and an escaped non-ASCII
    // character: the hash bytes and the canonical flag must match the object's.
    QTest::newRow("digests not in canonical form")
        << receiptWith(record("\"a\"", "\"1\"", "\"1\"", "\"" + hashA.toUpper() + "\"") + "," +
                       record("\"b\"", "\"1\"", "\"1\"", "\"" + hashA.left(63) + "\"") + "," +
                       record("\"c\"", "\"1\"", "\"1\"", "\"zz" + hashA.mid(2) + "\"") + "," +
                       record("\"d\"", "\"1\"", "\"1\"", "\"ab cd-ef\"") + "," +
                       record("\"e\"", "\"1\"", "\"1\"", "12") + "," +
                       record("\"f\"", "\"1\"", "\"1\"", "\"\\u00e9ab\""))
        << true;
    // One record lacks hash, one has a fifth key, and one has only size; each is still a record,
    // compared field by field.
    QTest::newRow("keys missing or more than four")
        << receiptWith(R"({"path": "a", "size": "1", "lastModified": "2"}, )" +
                       QByteArray(R"({"path": "b", "size": "1", "lastModified": "2", "hash": ")") + hashA +
                       R"(", "extra": 1}, {"size": "1"})")
        << true;
    // The framework's object keeps the last of duplicate keys, so version is "1.0" and branch is
    // "main". The records are paths "b" (size "2"), "c" with a numeric hash, and "d".
    QTest::newRow("keys given twice, the last counts")
        << QByteArray(R"({"version": "0.1", "version": "1.0", "branch": 3, "branch": "main", "gameFiles": 5, )"
                      R"("gameFiles": [)") +
               R"({"path": "a", "path": "b", "size": "1", "size": "2", "lastModified": "3", "hash": ")" + hashA +
               R"("}, {"path": "c", "size": "1", "lastModified": "3", "hash": ")" + hashA +
               R"(", "hash": 4}, {"path": 1, "path": "d", "size": "1", "lastModified": "3", "hash": ")" + hashA +
               R"("}]})"
        << true;
    // The last version is a number, so isString must be false even though a text version came
    // first.
    QTest::newRow("a text version given last as a number")
        << QByteArray(R"({"version": "1.0", "version": 1, "gameFiles": []})") << true;
    // Raw UTF-8, a surrogate pair, an escaped slash, a tab escape, a NUL escape, and an escaped
    // quote and backslash must all decode to the same path texts.
    QTest::newRow("paths beyond ASCII and escaped")
        << receiptWith(record("\"Inhalt/Ä/日本.pak\"") + "," + record("\"\\u00c4\\ud83d\\ude00\\/x\\ty\"") + "," +
                       record("\"a\\u0000b\"") + "," + record("\"\\\"q\\\\\""))
        << true;
    // Keys match after unescaping. The second record gives path twice, once plainly and once
    // escaped, so the later one sets its path.
    QTest::newRow("keys written with escapes")
        << QByteArray(R"({"versio\u006e": "1.0", "gameFiles": [{"p\u0061th": "a", "size": "1", "lastModified": "2", )"
                      R"("h\u0061sh": ")") +
               hashA + R"("}, {"path": "b", "pa\u0074h": "c", "size": "1", "lastModified": "2", "hash": ")" + hashA +
               R"("}]})"
        << true;
    // Unread keys and values beyond ASCII must be stepped over without changing what the records
    // give.
    QTest::newRow("keys and texts beyond ASCII elsewhere")
        << receiptWith(two, ", \"Größe\": \"日本\", \"é\": [\"\\u00e9\", \"ü\\n\"]") << true;
    QTest::newRow("spaces, tabs and line ends between everything")
        << QByteArray("\n{ \"version\" :\t\"1.0\" ,\r\n \"gameFiles\" : [ ") + record("\"a\"") + " , \n" +
               record("\"b\"") + " ] , \"x\" : [ ] , \"y\" : { } , \"z\" : [ true , false , null ] }\n"
        << true;
    // Numbers the reader never stores, including a 64-bit unsigned maximum, are only validated and
    // skipped.
    QTest::newRow("numbers of every kind elsewhere")
        << receiptWith(two, ", \"n\": [0, -0, 1.5e300, -1e-300, 18446744073709551615, -9223372036854775808]") << true;
    // Double edges and subnormals that the framework parses must not make the reader refuse.
    QTest::newRow("numbers at the edges of a double")
        << receiptWith(two, ", \"n\": [1E+2, 4.9e-324, 1e-320, 2.2250738585072014e-308, 1.7976931348623157e308]")
        << true;
    // The framework refuses a number that underflows; one written as zero with a fraction is left to it too.
    QTest::newRow("a number that underflows") << receiptWith(two, ", \"n\": {\"m\": [-1e-400]}") << false;
    QTest::newRow("a zero with a fraction") << receiptWith(two, ", \"n\": 0.0") << false;
    // Depth 30 is taken and depth 100 is refused, so the reader's own depth limit lies between
    // them, well below the framework's.
    QTest::newRow("nested 30 deep elsewhere") << receiptWith(two, ", \"deep\": " + nested(30)) << true;
    QTest::newRow("nested 100 deep elsewhere") << receiptWith(two, ", \"deep\": " + nested(100)) << false;
    QTest::newRow("nested beyond the framework's limit") << receiptWith(two, ", \"deep\": " + nested(2000)) << false;
    // The reader refuses numbers it cannot represent as the framework would, leaving them to the
    // framework.
    QTest::newRow("a number beyond 64 bits") << receiptWith(two, ", \"n\": 123456789012345678901234567890") << false;
    QTest::newRow("a number beyond a double") << receiptWith(two, ", \"n\": 1e400") << false;
    // A raw byte below 0x20 inside a string is not valid JSON; the split literal keeps the escape
    // from swallowing the following character.
    QTest::newRow("a control byte in a text") << receiptWith(record("\"a\x01"
                                                                    "b\""))
                                              << false;
    // A raw tab is a control character too; only the escaped form \t is allowed.
    QTest::newRow("a tab in a text") << receiptWith(record("\"a\tb\"")) << false;
    QTest::newRow("bytes that are not UTF-8") << receiptWith(record("\"a\xff\xfe"
                                                                    "b\""))
                                              << false;
    QTest::newRow("a lone surrogate escaped") << receiptWith(record("\"a\\ud800b\"")) << false;
    // A UTF-8 byte order mark before the object is refused.
    QTest::newRow("a byte order mark") << "\xef\xbb\xbf" + receiptWith(two) << false;
    // Dropping three bytes removes the closing braces of the last record, the array and the root.
    QTest::newRow("cut short") << receiptWith(two).chopped(3) << false;
    QTest::newRow("garbage after the object") << receiptWith(two) + " x" << false;
    QTest::newRow("a trailing comma") << receiptWith(two + ",") << false;
    // The parser steps over a text nobody took by counting brackets, past the colon and the stray bracket.
    QTest::newRow("a colon for a comma after a text, and a stray bracket")
        << QByteArray(R"({"note": "a": 2, "x": {"p": "b"}}, "gameFiles": [)") + two + "]}" << false;
    // The root must be an object; wrapping it in an array is refused even though the array is
    // valid JSON.
    QTest::newRow("an array at the root") << "[" + receiptWith(two) + "]" << false;
    QTest::newRow("empty") << QByteArray() << false;
    // Bodies that are not JSON, each wrong in one place, away from the values the records are read from.
    QTest::newRow("a comma missing between records") << receiptWith(record("\"a\"") + " " + record("\"b\"")) << false;
    QTest::newRow("a comma missing between keys") << receiptWith(two, ", \"a\": 1 \"b\": 2") << false;
    QTest::newRow("a colon missing") << receiptWith(two, ", \"a\" 1") << false;
    QTest::newRow("a value missing") << receiptWith(two, ", \"a\": ") << false;
    QTest::newRow("a trailing comma in an object") << receiptWith(two, ", \"a\": {\"b\": 1,}") << false;
    QTest::newRow("a key that is not a text") << receiptWith(two, ", \"a\": {1: 2}") << false;
    QTest::newRow("brackets of the other kind") << receiptWith(two, ", \"a\": [1, 2}") << false;
    QTest::newRow("an array not closed") << receiptWith(two, ", \"a\": [1, {\"b\": 2}") << false;
    QTest::newRow("a text not closed") << receiptWith(two, ", \"a\": \"b") << false;
    QTest::newRow("an unknown escape") << receiptWith(two, ", \"a\": \"b\\xc\"") << false;
    QTest::newRow("an unknown escape in a key") << receiptWith(two, ", \"a\\q\": 1") << false;
    QTest::newRow("a short unicode escape") << receiptWith(two, ", \"a\": \"\\u12\"") << false;
    QTest::newRow("true misspelt") << receiptWith(two, ", \"a\": tru") << false;
    QTest::newRow("null misspelt") << receiptWith(two, ", \"a\": nul") << false;
    QTest::newRow("null run on") << receiptWith(two, ", \"a\": nullx") << false;
    QTest::newRow("a word that is no literal") << receiptWith(two, ", \"a\": [yes]") << false;
    QTest::newRow("a number with a leading zero") << receiptWith(two, ", \"a\": 01") << false;
    QTest::newRow("a number without digits after its point") << receiptWith(two, ", \"a\": 1.") << false;
    QTest::newRow("a number with a plus") << receiptWith(two, ", \"a\": +1") << false;
    QTest::newRow("a minus alone") << receiptWith(two, ", \"a\": -") << false;
    QTest::newRow("an exponent without digits") << receiptWith(two, ", \"a\": 1e") << false;
    // Anything after the root value, even whitespace-free valid JSON, is refused.
    QTest::newRow("a second root object") << receiptWith(two) + "{}" << false;
    QTest::newRow("a closing bracket after the root") << receiptWith(two) + "]" << false;
    // Whitespace alone holds no value.
    QTest::newRow("spaces alone") << QByteArray(" \n ") << false;
    // Whose parse would take more than JsonParseBound allows: the framework's parse is refused then.
    QTest::newRow("padded past the parse bound")
        << receiptWith(two, ", \"x\": [" + QByteArray("[[0]],").repeated(3 << 20) + "[]]") << false;
}

// Parameterised over the rows of receiptReadsAsTheObjectDoes_data.
void TestCompactDocuments::receiptReadsAsTheObjectDoes()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, taken);

    // A copy is handed to the reader so that body stays the reference: on refusal the input must
    // still equal it byte for byte.
    QByteArray input = body;
    const std::optional<CompactReceipt> read = CompactDocuments::readReceipt(input);
    QCOMPARE(read.has_value(), taken);
    if (!read) {
        QCOMPARE(input, body); // left as it was, for the framework's parse
        return;
    }
    // A taken receipt keeps the whole original text, not a rebuilt one.
    QCOMPARE(read->body, body);
    // The estimate summed while reading must equal what a separate scan of the same bytes gives.
    QCOMPARE(read->parseEstimate, JsonParseBound::estimate(body));
    QJsonParseError error;
    // Every taken body must be one the framework parses without error into an object.
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject receipt = document.object();
    // Both the flag and the text are compared, because toString() gives an empty text for a
    // non-string, which alone could not tell "" from a number.
    QCOMPARE(read->version.isString, receipt.value("version").isString());
    QCOMPARE(read->version.text, receipt.value("version").toString());
    QCOMPARE(read->branch.isString, receipt.value("branch").isString());
    QCOMPARE(read->branch.text, receipt.value("branch").toString());
    // A missing or non-array gameFiles gives an empty array here, so the reader must report zero
    // records then.
    const QJsonArray records = receipt.value("gameFiles").toArray();
    QCOMPARE(qsizetype(read->records->infos.size()), records.size());
    // Paths and infos are parallel arrays indexed by record position.
    QCOMPARE(read->records->paths.size(), read->records->infos.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString path;
        // cachedFileInfo returns the info and fills path through the pointer; it is fed non-object
        // records too.
        const CachedFileInfo expected = GameFileInfo::cachedFileInfo(records.at(i), &path);
        const CachedFileInfo& info = read->records->infos[size_t(i)];
        QCOMPARE(read->records->paths[size_t(i)], path);
        QCOMPARE(info.size, expected.size);
        QCOMPARE(info.lastModified, expected.lastModified);
        // Hashes are compared by their byte form, and canonical records whether the digest text
        // was already in the form the launcher writes.
        QCOMPARE(info.hash.toByteArray(), expected.hash.toByteArray());
        QCOMPARE(info.canonical, expected.canonical);
    }
}

// The same contract as the receipt rows, for readBranchManifest.
void TestCompactDocuments::manifestReadsAsTheObjectDoes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("taken");

    const QByteArray two = entry("\"a/b.pak\"") + ", " + entry("\"c.pak\"", "\"" + hashB + "\"");
    QTest::newRow("as a server publishes it") << manifestWith(two) << true;
    QTest::newRow("empty object") << QByteArray("{}") << true;
    // The current manifest is not an object, so there are no files. Nodes as an object give no
    // versions, and a text launcher_version makes toInt fall back.
    QTest::newRow("current manifest an array, nodes an object, launcher version a text")
        << QByteArray(R"({"current_game_manifest": [1], "patch_tree_nodes": {"version": "1"}, )"
                      R"("launcher_version": "6"})")
        << true;
    QTest::newRow("version a number, files an object")
        << QByteArray(R"({"current_game_manifest": {"version": 1.0, "files": {"path": "a"}}})") << true;
    // Non-object entries still count; toObject() on them is empty, so they give an empty path and
    // the digest decodeHash makes of "".
    QTest::newRow("entries of other types and odd values")
        << manifestWith("5, null, [], {}, " + entry("7") + ", " + entry("\"u\"", "\"" + hashA.toUpper() + "\"") + ", " +
                        entry("\"v\"", "\"zz11\"") + ", " + entry("\"w\"", "12") + ", " + entry("\"x\"", "\"\"") +
                        ", " + entry("\"\"") + ", " + entry("\"../up\"") + ", " + entry("\"/abs\""))
        << true;
    // toInt returns a stored number only when it is whole, so 6.0 gives 6 while 6.5 falls back;
    // the reader's optional must be empty exactly there.
    QTest::newRow("launcher versions read by toInt")
        << manifestWith(two, R"({"required": 6.0, "latest": 6.5})") << true;
    // Whatever toInt gives at and just past the int maximum, the reader's optional must match it
    // under both fallbacks.
    QTest::newRow("launcher versions at and beyond 32 bits")
        << manifestWith(two, R"({"required": 2147483647, "latest": 2147483648})") << true;
    QTest::newRow("launcher versions negative")
        << manifestWith(two, R"({"required": -2147483648, "latest": -2147483649})") << true;
    QTest::newRow("launcher versions of other kinds")
        << manifestWith(two, R"({"required": "6", "latest": true})") << true;
    QTest::newRow("launcher versions in exponents and beyond 63 bits")
        << manifestWith(two, R"({"required": 1e3, "latest": 9223372036854775808})") << true;
    QTest::newRow("launcher versions whole doubles and huge ones")
        << manifestWith(two, R"({"required": -5.0, "latest": 1e300})") << true;
    // The reader leaves a minus zero to the framework.
    QTest::newRow("a launcher version of minus zero") << manifestWith(two, R"({"required": -0.0})") << false;
    // With the last key winning, required is 4, the file path is "b" with the hashA digest, the
    // manifest version is the text "1.0", and the only node version is "0.8".
    QTest::newRow("keys given twice, the last counts")
        << QByteArray(R"({"launcher_version": {"required": 9, "required": 4}, "current_game_manifest": 1, )"
                      R"("current_game_manifest": {"version": 2, "files": [)") +
               R"({"path": "a", "path": "b", "validation_hash": 1, "validation_hash": ")" + hashA +
               R"("}], "version": "1.0"}, "patch_tree_nodes": [{"version": 1, "version": "0.8"}]})"
        << true;
    // Paths holding the temporary mark must still be read as paths; the flag is checked at the end
    // of the test.
    QTest::newRow("a path that names a temporary")
        << manifestWith(two + ", " + entry("\"a/b.pak.pelwinter-launcher-1x.repair\"")) << true;
    QTest::newRow("the mark inside a folder's name")
        << manifestWith(two + ", " + entry("\"a.pelwinter-launcher-1x.repair/b\"")) << true;
    QTest::newRow("paths beyond ASCII and escaped")
        << manifestWith(entry("\"Inhalt/Ä/日本.pak\"") + "," + entry("\"\\u00c4\\ud83d\\ude00\\/x\"")) << true;
    QTest::newRow("keys written with escapes")
        << QByteArray(R"({"current_game_m\u0061nifest": {"version": "1.0", "fil\u0065s": [{"p\u0061th": "a", )"
                      R"("validation_h\u0061sh": ")") +
               hashA + R"("}]}, "launcher_version": {"requir\u0065d": 3}, "patch_tree_nodes": [{"v\u0065rsion": "2"}]})"
        << true;
    // Only the last value of each key counts: files is [{"path": "a"}], so the earlier
    // temporary-looking path is gone. Only latest (2) is given and the node version is "3".
    QTest::newRow("each key given twice")
        << QByteArray(R"({"current_game_manifest": {"files": [{"path": "x.pelwinter-launcher-1.repair"}]}, )"
                      R"("launcher_version": {"required": 1}, "patch_tree_nodes": [{"version": "1"}], )"
                      R"("current_game_manifest": {"version": "2", "files": [], "files": [{"path": "a"}]}, )"
                      R"("launcher_version": {"latest": 2}, "patch_tree_nodes": [{"version": "3"}]})")
        << true;
    QTest::newRow("a number that underflows") << manifestWith(two, R"({"required": 1e-999})") << false;
    QTest::newRow("nested 30 deep elsewhere") << manifestWith(two, "{}", ", \"deep\": " + nested(30)) << true;
    QTest::newRow("nested 100 deep elsewhere") << manifestWith(two, "{}", ", \"deep\": " + nested(100)) << false;
    QTest::newRow("a number beyond 64 bits")
        << manifestWith(two, R"({"required": 123456789012345678901234567890})") << false;
    QTest::newRow("a control byte in a text") << manifestWith(entry("\"a\x1f"
                                                                    "b\""))
                                              << false;
    QTest::newRow("bytes that are not UTF-8") << manifestWith(entry("\"a\xc3(b\"")) << false;
    // Dropping two bytes removes the closing braces of the current manifest and the root.
    QTest::newRow("cut short") << manifestWith(two).chopped(2) << false;
    QTest::newRow("an array at the root") << QByteArray("[1, 2]") << false;
    QTest::newRow("a comma missing between entries") << manifestWith(entry("\"a\"") + " " + entry("\"b\"")) << false;
    // The colon is missing inside a files entry, where the reader actually looks.
    QTest::newRow("a colon missing in an entry") << manifestWith("{\"path\" \"a\"}") << false;
    QTest::newRow("an unknown escape in a path") << manifestWith(entry("\"a\\xb\"")) << false;
    QTest::newRow("brackets of the other kind in the nodes")
        << QByteArray(R"({"patch_tree_nodes": [{"version": "1"}}})") << false;
    QTest::newRow("a second root object") << manifestWith(two) + " {}" << false;
    QTest::newRow("a colon for a comma after a text, and a stray bracket")
        << QByteArray(R"({"note": "a": 2, "x": {"p": "b"}}, "current_game_manifest": {"files": [)") + two + "]}}"
        << false;
    // Records that would take far more than the body (48 bytes for each "{},"): the framework's parse,
    // which the bound allows, reads it.
    QTest::newRow("two million empty entries") << manifestWith(QByteArray("{},").repeated(2000000) + "{}") << false;
}

// Parameterised over the rows of manifestReadsAsTheObjectDoes_data.
void TestCompactDocuments::manifestReadsAsTheObjectDoes()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, taken);

    QByteArray input = body;
    const std::optional<CompactBranchManifest> read = CompactDocuments::readBranchManifest(input);
    QCOMPARE(read.has_value(), taken);
    if (!read) {
        // A refused manifest must leave the input as handed in, for the framework's parse.
        QCOMPARE(input, body);
        return;
    }
    QCOMPARE(read->body, body);
    QCOMPARE(read->parseEstimate, JsonParseBound::estimate(body));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject manifest = document.object();

    const QJsonValue current = manifest.value("current_game_manifest");
    // toObject() on a non-object is empty, so a non-object current manifest gives no version text
    // and no files.
    QCOMPARE(read->currentIsObject, current.isObject());
    QCOMPARE(read->currentVersion.isString, current.toObject().value("version").isString());
    QCOMPARE(read->currentVersion.text, current.toObject().value("version").toString());
    const QJsonArray files = current.toObject().value("files").toArray();
    QCOMPARE(qsizetype(read->files->size()), files.size());
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QJsonObject file = files.at(i).toObject();
        // Each path and digest is compared with the object's; a non-string validation_hash gives
        // toString() "", so its digest is whatever decodeHash makes of "".
        QCOMPARE(read->files->path(size_t(i)), file.value("path").toString());
        QCOMPARE(read->files->digest(size_t(i)), GameFileInfo::decodeHash(file.value("validation_hash").toString()));
    }
    // Flagged whenever the exact test finds a name (and then decided on the objects).
    if (!LauncherTemporaries::firstLauncherTemporaryIn(files).isEmpty())
        QVERIFY(read->filesNameTemporaries);

    QStringList nodeVersions;
    // Only nodes whose version is a string count, in array order; with the default nodes that is
    // just "0.9".
    for (const QJsonValue& node : manifest.value("patch_tree_nodes").toArray()) {
        if (node.toObject().value("version").isString())
            nodeVersions << node.toObject().value("version").toString();
    }
    QCOMPARE(read->nodeVersions, nodeVersions);

    const QJsonValue launcher = manifest.value("launcher_version");
    QCOMPARE(read->launcherVersionIsObject, launcher.isObject());
    // Two fallbacks of opposite sign keep a stored value equal to one fallback from hiding a wrong
    // optional. If the reader held 5 where toInt fell back, the -7 pass would fail.
    for (const int fallback : {5, -7}) {
        QCOMPARE(read->requiredLauncher.value_or(fallback), launcher.toObject().value("required").toInt(fallback));
        QCOMPARE(read->latestLauncher.value_or(fallback), launcher.toObject().value("latest").toInt(fallback));
    }
}

// Builds a main that runs the tests without a GUI application; the moc include is needed because
// Q_OBJECT sits in this .cpp.
QTEST_GUILESS_MAIN(TestCompactDocuments)
#include "TestCompactDocuments.moc"
