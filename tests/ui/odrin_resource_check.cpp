/*
 * odrin_resource_check.cpp - read Odrin.exe's compiled resources and import
 * table back out of the file and compare them with what the program must
 * carry.
 *
 *   odrin_resource_check <path of Odrin.exe>   (a /unix/path becomes Z:\...)
 *
 * The resources are read through the loader (LoadLibraryExA as a data file,
 * FindResource, LoadResource) and the dialog templates parsed field by field;
 * the version block through the version API; the import table from the file
 * itself. Prints one line per check; the exit code is the number of failures.
 */
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "resource.h"

namespace {

// Counts every failed Check across all checks; main prints this number and returns it as the exit
// code.
int g_failures = 0;

// Prints one line per check, marked ok or FAIL, and counts the failures. Every other checking
// helper ends here.
void Check(bool ok, const std::string &what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok)
        ++g_failures;
}

// Shows the actual value always and the expected one only on a mismatch. T must suit
// std::to_string.
template <class T> void CheckEq(T actual, T expected, const std::string &what)
{
    const bool ok = actual == expected;
    Check(ok, what + ": " + std::to_string(actual) +
                  (ok ? "" : " expected " + std::to_string(expected)));
}

void CheckStr(const std::string &actual, const std::string &expected, const std::string &what)
{
    const bool ok = actual == expected;
    Check(ok, what + ": \"" + actual + "\"" + (ok ? "" : " expected \"" + expected + "\""));
}

// Eight upper-case hex digits after 0x, so 1 prints as 0x00000001 and values of any size line up.
std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

void CheckHex(uint32_t actual, uint32_t expected, const std::string &what)
{
    const bool ok = actual == expected;
    Check(ok, what + ": " + Hex(actual) + (ok ? "" : " expected " + Hex(expected)));
}

/* ---------------------------------------------------------------- reading */

struct Blob {
    const uint8_t *data = nullptr;
    size_t size = 0;
};

// Looks a resource up by numeric id and type. A missing one gives an empty Blob whose null data
// every caller tests before reading. The data is read only while the module stays loaded, which is
// why main runs all resource checks before FreeLibrary.
Blob Resource(HMODULE module, const char *type, UINT id)
{
    Blob b;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (found == nullptr)
        return b;
    HGLOBAL loaded = LoadResource(module, found);
    b.data = static_cast<const uint8_t *>(LockResource(loaded));
    b.size = SizeofResource(module, found);
    return b;
}

/* A little-endian reader over one resource; reading past the end yields
 * zeros and marks the reader bad. */
class Reader {
public:
    explicit Reader(Blob b) : m_b(b) {}
    bool ok() const { return m_ok; }
    size_t pos() const { return m_pos; }

    // Assembles up to four bytes, least significant first, so 02 01 reads as 0x0102. A read that
    // would pass the end moves to the end and returns 0. Every later read then fails too, and ok
    // stays false.
    uint32_t U(size_t bytes)
    {
        uint32_t v = 0;
        if (m_pos + bytes > m_b.size) {
            m_ok = false;
            m_pos = m_b.size;
            return 0;
        }
        for (size_t i = 0; i < bytes; ++i)
            v |= static_cast<uint32_t>(m_b.data[m_pos + i]) << (8 * i);
        m_pos += bytes;
        return v;
    }
    uint16_t W() { return static_cast<uint16_t>(U(2)); }
    uint32_t D() { return U(4); }
    int16_t S() { return static_cast<int16_t>(U(2)); }
    // Rounds the position up to a multiple of four, so 45 becomes 48. Positions count from the
    // start of the resource, matching the DWORD boundary on which each template item starts.
    void Align4() { m_pos = (m_pos + 3) & ~static_cast<size_t>(3); }

    /* A NUL-terminated UTF-16 string, kept as bytes (the texts are ASCII). */
    std::string Text()
    {
        std::string s;
        // Stops at the terminating zero or at the end of the data. Characters above 0x7F become
        // '?', so a non-ASCII text never equals an expected one.
        for (uint16_t c = W(); c != 0 && m_ok; c = W())
            s += c < 0x80 ? static_cast<char>(c) : '?';
        return s;
    }
    /* A name or an ordinal: 0xFFFF then the number, else a string. An
     * ordinal comes back as "#<number>". */
    std::string NameOrOrdinal()
    {
        // When the first word is not the ordinal marker, the reader rewinds so the string is read
        // from its first character. A leading zero word gives the empty string, which a template
        // uses for no menu or no class.
        const size_t at = m_pos;
        if (W() == 0xFFFF)
            return "#" + std::to_string(W());
        m_pos = at;
        return Text();
    }

private:
    Blob m_b;
    size_t m_pos = 0;
    bool m_ok = true;
};

/* Class names as templates carry them: predefined classes as atoms. */
std::string ClassName(const std::string &raw)
{
    // Maps the atoms #128 and #130, as NameOrOrdinal renders them, to the names the expected
    // tables carry. Any other name is lowercased so its letter case does not matter.
    if (raw == "#128")
        return "button";
    if (raw == "#130")
        return "static";
    std::string lower;
    for (char c : raw)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

// One expected control. An id of -1 matches both the 16-bit id of a plain template and the 32-bit
// id of an extended one, since both are sign-extended.
struct Control {
    int id;
    const char *cls;
    const char *text; /* "#n" for a resource ordinal */
    short x, y, cx, cy;
    uint32_t style; /* including WS_CHILD and WS_VISIBLE */
};

const uint32_t kChild = WS_CHILD | WS_VISIBLE;

// Reads every present item, even past count, so the final ok check covers the whole template; only
// the first count items are compared. An extended item holds help id, extended style, style and a
// 32-bit id; a plain item holds style, extended style and a 16-bit id.
void CheckControls(Reader &r, bool extended, const Control *expected, size_t count,
                   size_t present, const std::string &dialog)
{
    for (size_t i = 0; i < present && r.ok(); ++i) {
        r.Align4();
        uint32_t help = 0, ex = 0, style = 0;
        int id = 0;
        short x, y, cx, cy;
        if (extended) {
            help = r.D();
            ex = r.D();
            style = r.D();
        } else {
            style = r.D();
            ex = r.D();
        }
        x = r.S();
        y = r.S();
        cx = r.S();
        cy = r.S();
        id = extended ? static_cast<int>(static_cast<int32_t>(r.D())) : r.S();
        const std::string cls = ClassName(r.NameOrOrdinal());
        const std::string text = r.NameOrOrdinal();
        // Each item ends with a count word and that many creation-data bytes. Reading them keeps
        // the start of the next item right.
        const uint16_t extra = r.W();
        r.U(extra);
        if (i >= count)
            continue; /* further controls of our own choice */

        const Control &e = expected[i];
        const std::string what = dialog + " control " + std::to_string(i + 1) + " (" +
                                 (e.text[0] != 0 ? e.text : "empty") + ")";
        CheckEq(id, e.id, what + " id");
        CheckStr(cls, e.cls, what + " class");
        CheckStr(text, e.text, what + " text");
        Check(x == e.x && y == e.y && cx == e.cx && cy == e.cy,
              what + " at " + std::to_string(x) + "," + std::to_string(y) + " size " +
                  std::to_string(cx) + "x" + std::to_string(cy));
        CheckHex(style, e.style, what + " style");
        CheckHex(ex, 0, what + " extended style");
        CheckHex(help, 0, what + " help id");
        CheckEq(static_cast<int>(extra), 0, what + " creation data");
    }
    Check(r.ok(), dialog + ": the template is complete");
}

/* ---------------------------------------------------------------- resources */

void MainDialog(HMODULE m)
{
    // Type 5 is RT_DIALOG. An extended header follows: version 1, 0xFFFF, help id, extended style,
    // style, item count, position and size, menu, class and caption. Font fields come last because
    // of DS_SETFONT.
    Blob b = Resource(m, MAKEINTRESOURCEA(5), IDD_MAIN);
    Check(b.data != nullptr, "dialog 102 exists");
    if (b.data == nullptr)
        return;
    Reader r(b);
    CheckEq(static_cast<int>(r.W()), 1, "dialog 102 is an extended template (version)");
    CheckHex(r.W(), 0xFFFF, "dialog 102 signature");
    CheckHex(r.D(), 0, "dialog 102 help id");
    CheckHex(r.D(), WS_EX_APPWINDOW, "dialog 102 extended style");
    CheckHex(r.D(), WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
             "dialog 102 style");
    // CheckControls walks as many items as the template declares, so a different number fails here
    // and not as a misread.
    const uint16_t count = r.W();
    CheckEq(static_cast<int>(count), 16, "dialog 102 control count");
    const short x = r.S(), y = r.S(), cx = r.S(), cy = r.S();
    Check(x == 0 && y == 0 && cx == 204 && cy == 157,
          "dialog 102 at " + std::to_string(x) + "," + std::to_string(y) + " size " +
              std::to_string(cx) + "x" + std::to_string(cy));
    CheckStr(r.NameOrOrdinal(), "", "dialog 102 menu");
    CheckStr(r.NameOrOrdinal(), "", "dialog 102 class");
    CheckStr(r.Text(), "Odrin", "dialog 102 caption");
    // An extended template carries weight, italic and character set between the point size and the
    // face name; a plain template has only the size and the face.
    CheckEq(static_cast<int>(r.W()), 8, "dialog 102 font size");
    CheckEq(static_cast<int>(r.W()), 0, "dialog 102 font weight");
    CheckEq(static_cast<int>(r.U(1)), 0, "dialog 102 font italic");
    CheckEq(static_cast<int>(r.U(1)), 1, "dialog 102 font character set");
    CheckStr(r.Text(), "MS Sans Serif", "dialog 102 font");

    const uint32_t push = kChild | BS_PUSHBUTTON | WS_TABSTOP;
    const uint32_t label = kChild | SS_LEFT | WS_GROUP;
    const Control controls[] = {
        {IDC_CONNECT, "button", "Connect", 6, 6, 76, 22, push},
        {IDC_DISCONNECT, "button", "Disconnect", 86, 6, 56, 22, push},
        {-1, "static", "#129", 10, 46, 40, 38, kChild | SS_BITMAP},
        {IDC_RELAY1_ON, "button", "ON", 62, 54, 44, 20, push},
        {IDC_RELAY1_OFF, "button", "OFF", 106, 54, 44, 20, push},
        {IDC_RELAY1_READ, "button", "Read", 150, 54, 44, 20, push},
        {-1, "static", "#129", 10, 102, 40, 38, kChild | SS_BITMAP},
        {IDC_RELAY2_ON, "button", "ON", 62, 110, 44, 20, push},
        {IDC_RELAY2_OFF, "button", "OFF", 106, 110, 44, 20, push},
        {IDC_RELAY2_READ, "button", "Read", 150, 110, 44, 20, push},
        {IDC_GET_VERSION, "button", "GetVersion", 152, 12, 50, 16, push},
        {-1, "static", "", 6, 40, 194, 46, kChild | SS_GRAYFRAME},
        {-1, "static", "RELE 1", 18, 36, 26, 8, label},
        {-1, "static", "", 6, 96, 194, 46, kChild | SS_GRAYFRAME},
        {-1, "static", "RELE 2", 18, 92, 26, 8, label},
        {-1, "static", "Odrin for Purlane, Version 1.01", 95, 145, 102, 8, label},
    };
    CheckControls(r, true, controls, 16, count, "dialog 102");
}

void AboutDialog(HMODULE m)
{
    Blob b = Resource(m, MAKEINTRESOURCEA(5), IDD_ABOUTBOX);
    Check(b.data != nullptr, "dialog 100 exists");
    if (b.data == nullptr)
        return;
    Reader r(b);
    // A plain template starts directly with its style. An extended template's first DWORD would
    // hold version 1 and 0xFFFF, which fails this check.
    CheckHex(r.D(), WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
             "dialog 100 is a plain template with style");
    CheckHex(r.D(), 0, "dialog 100 extended style");
    const uint16_t count = r.W();
    // At least three items: further ones are read but not compared.
    Check(count >= 3, "dialog 100 has the three controls (" + std::to_string(count) + ")");
    const short x = r.S(), y = r.S(), cx = r.S(), cy = r.S();
    Check(x == 0 && y == 0 && cx == 235 && cy == 55,
          "dialog 100 at " + std::to_string(x) + "," + std::to_string(y) + " size " +
              std::to_string(cx) + "x" + std::to_string(cy));
    CheckStr(r.NameOrOrdinal(), "", "dialog 100 menu");
    CheckStr(r.NameOrOrdinal(), "", "dialog 100 class");
    CheckStr(r.Text(), "About Odrin", "dialog 100 caption");
    CheckEq(static_cast<int>(r.W()), 8, "dialog 100 font size");
    CheckStr(r.Text(), "MS Sans Serif", "dialog 100 font");

    const Control controls[] = {
        {-1, "static", "#128", 11, 17, 20, 20, kChild | SS_ICON},
        {-1, "static", "Odrin Version 1.0", 40, 10, 119, 8,
         kChild | SS_LEFT | SS_NOPREFIX | WS_GROUP},
        {IDOK, "button", "OK", 178, 7, 50, 14, kChild | BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP},
    };
    CheckControls(r, false, controls, 3, count, "dialog 100");
}

void AboutString(HMODULE m)
{
    /* Strings live in blocks of 16: block id/16+1, entry id%16. */
    Blob b = Resource(m, MAKEINTRESOURCEA(6), IDS_ABOUTBOX / 16 + 1);
    Check(b.data != nullptr, "string block of 101 exists");
    if (b.data == nullptr)
        return;
    Reader r(b);
    std::string text;
    // Type 6 is RT_STRING, and a block holds 16 entries, each a length word and that many UTF-16
    // characters. For string 101 the block is 101/16+1 = 7, and the loop reads entries 0 to 5,
    // leaving entry 5 in text.
    for (int i = 0; i <= IDS_ABOUTBOX % 16 && r.ok(); ++i) {
        const uint16_t n = r.W();
        text.clear();
        for (uint16_t k = 0; k < n; ++k)
            text += static_cast<char>(r.W());
    }
    CheckStr(text, "&About Odrin...", "string 101");
}

void Icon(HMODULE m)
{
    // Type 14 is the icon group. Its header is a reserved word, type 1 and the image count,
    // followed by one entry per image.
    Blob g = Resource(m, MAKEINTRESOURCEA(14), IDR_MAINFRAME);
    Check(g.data != nullptr, "icon group 128 exists");
    if (g.data == nullptr)
        return;
    Reader r(g);
    r.W();
    CheckEq(static_cast<int>(r.W()), 1, "icon group 128 type");
    CheckEq(static_cast<int>(r.W()), 1, "icon group 128 image count");
    const int w = static_cast<int>(r.U(1)), h = static_cast<int>(r.U(1));
    Check(w == 32 && h == 32, "icon 128 is 32x32 (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    // Skips the entry's colour-count and reserved bytes.
    r.U(2);
    r.W(); /* planes */
    CheckEq(static_cast<int>(r.W()), 8, "icon 128 bits per pixel (group entry)");
    // Skips the image's byte size; the word after it is the id of the image resource, type 3.
    r.D();
    const UINT image = r.W();

    Blob i = Resource(m, MAKEINTRESOURCEA(3), image);
    Check(i.data != nullptr, "icon 128's image exists");
    if (i.data == nullptr)
        return;
    Reader ir(i);
    CheckEq(static_cast<int>(ir.D()), 40, "icon 128 image header size");
    CheckEq(static_cast<int>(ir.D()), 32, "icon 128 image width");
    // An icon image's header height counts the colour image and the mask stacked, twice the
    // 32-pixel height.
    CheckEq(static_cast<int>(ir.D()), 64, "icon 128 image height (colour and mask)");
    ir.W();
    CheckEq(static_cast<int>(ir.W()), 8, "icon 128 image bits per pixel");
    /* An 8-bit image that needs more than 16 colours (else 4 bits would do). */
    const size_t pixels = 40 + 256 * 4;
    std::set<uint8_t> used;
    // The size bound keeps a short image from being read past its end; such an image then counts
    // fewer colours.
    for (size_t k = 0; k < 32 * 32 && pixels + k < i.size; ++k)
        used.insert(i.data[pixels + k]);
    Check(used.size() > 16, "icon 128 uses " + std::to_string(used.size()) + " colours (>16)");
}

void Bitmap(HMODULE m)
{
    // Type 2 is RT_BITMAP, stored without a file header, so the 40-byte info header comes first.
    Blob b = Resource(m, MAKEINTRESOURCEA(2), IDB_RELAY);
    Check(b.data != nullptr, "bitmap 129 exists");
    if (b.data == nullptr)
        return;
    Reader r(b);
    CheckEq(static_cast<int>(r.D()), 40, "bitmap 129 header size");
    CheckEq(static_cast<int>(r.D()), 60, "bitmap 129 width");
    CheckEq(static_cast<int>(r.D()), 61, "bitmap 129 height");
    CheckEq(static_cast<int>(r.W()), 1, "bitmap 129 planes");
    CheckEq(static_cast<int>(r.W()), 16, "bitmap 129 bits per pixel");
    CheckEq(static_cast<int>(r.D()), 0, "bitmap 129 compression (BI_RGB)");
    // At 16 bits a 60-pixel row is 120 bytes, already a multiple of four, and BI_RGB at 16 bits
    // has no palette: 40 + 120*61 = 7360 bytes.
    CheckEq(b.size, static_cast<size_t>(40 + 120 * 61), "bitmap 129 size (header and pixels)");
}

void Version(const std::string &path)
{
    DWORD handle = 0;
    // The version block is read from the file by path, with no use of the loaded module.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    Check(size != 0, "version resource exists");
    if (size == 0)
        return;
    std::vector<char> block(size);
    GetFileVersionInfoA(path.c_str(), 0, size, block.data());

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    Check(VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &len) &&
              fixed != nullptr,
          "fixed version information");
    if (fixed != nullptr) {
        CheckHex(fixed->dwSignature, 0xFEEF04BD, "version signature");
        CheckHex(fixed->dwFileVersionMS, 0x00010000, "file version 1.0");
        CheckHex(fixed->dwFileVersionLS, 0x00000001, "file version .0.1");
        CheckHex(fixed->dwProductVersionMS, 0x00010000, "product version 1.0");
        CheckHex(fixed->dwProductVersionLS, 0x00000001, "product version .0.1");
        CheckHex(fixed->dwFileFlagsMask, 0x3F, "flags mask");
        CheckHex(fixed->dwFileFlags, 0, "flags");
        // 4 is VOS__WINDOWS32 and file type 1 is VFT_APP.
        CheckHex(fixed->dwFileOS, 4, "operating system");
        CheckHex(fixed->dwFileType, 1, "file type (application)");
        CheckHex(fixed->dwFileSubtype, 0, "file subtype");
    }

    WORD *translation = nullptr;
    // Exactly one language and code-page pair of two words, 4 bytes. Its digits, 0409 and 04b0,
    // also name the StringFileInfo block queried below.
    Check(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                         reinterpret_cast<void **>(&translation), &len) &&
              len == 4,
          "one translation entry");
    if (translation != nullptr && len >= 4)
        Check(translation[0] == 0x0409 && translation[1] == 0x04B0,
              "translation 0x0409, 0x04B0");

    // A null value asks only for a present, non-empty text. An empty expected value requires the
    // key present with empty text.
    const struct {
        const char *key;
        const char *value; /* null: present, any text */
    } values[] = {
        {"Comments", "Software for Purlane module"},
        {"FileDescription", "Odrin for Purlane"},
        {"FileVersion", "1, 0, 0, 1"},
        {"InternalName", "Odrin"},
        {"OriginalFilename", "Odrin.EXE"},
        {"ProductName", "Odrin Application"},
        {"ProductVersion", "1, 0, 0, 1"},
        {"PrivateBuild", ""},
        {"SpecialBuild", ""},
        {"CompanyName", nullptr},
        {"LegalCopyright", nullptr},
    };
    for (const auto &v : values) {
        const std::string key = std::string("\\StringFileInfo\\040904b0\\") + v.key;
        char *text = nullptr;
        len = 0;
        const BOOL found = VerQueryValueA(block.data(), key.c_str(),
                                          reinterpret_cast<void **>(&text), &len);
        // A key found with length 0 counts as empty text.
        const std::string actual = found && text != nullptr && len > 0 ? std::string(text) : "";
        if (v.value != nullptr) {
            Check(found != 0, std::string("version key ") + v.key + " present");
            CheckStr(actual, v.value, std::string("version key ") + v.key);
        } else {
            Check(found && !actual.empty(), std::string("version key ") + v.key + ": \"" + actual + "\"");
        }
    }
}

/* ---------------------------------------------------------------- imports */

std::vector<uint8_t> ReadFile(const std::string &path)
{
    // A file that cannot be opened gives an empty vector, which Imports then reads as all zeros.
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

void Imports(const std::string &path)
{
    const std::vector<uint8_t> file = ReadFile(path);
    // Reads past the end give 0, so a short or empty file fails the PE signature check instead of
    // reading outside the vector.
    auto u16 = [&](size_t at) -> uint32_t {
        return at + 2 <= file.size() ? static_cast<uint32_t>(file[at] | file[at + 1] << 8) : 0;
    };
    auto u32 = [&](size_t at) -> uint32_t { return u16(at) | u16(at + 2) << 16; };
    auto u64 = [&](size_t at) -> uint64_t { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; };

    // Offset 0x3C of the DOS header holds the file offset of the PE signature.
    const size_t pe = u32(0x3C);
    Check(u32(pe) == 0x00004550, "the file is a PE image");
    if (u32(pe) != 0x00004550)
        return;
    // In the PE header, the section count is at +6, the optional header size at +20 and the
    // optional header at +24. A PE32+ header, magic 0x20B, puts the data directories at 112
    // instead of 96. The import directory is their second entry, 8 bytes in, and a subsystem of 2
    // at +68 means a GUI program.
    const size_t sections = u16(pe + 6);
    const size_t optional = pe + 24;
    const bool pe32plus = u16(optional) == 0x20B;
    const size_t dirs = optional + (pe32plus ? 112 : 96);
    const uint32_t importRva = u32(dirs + 8);
    const size_t table = optional + u16(pe + 20);
    CheckEq(static_cast<int>(u16(optional + 68)), 2, "subsystem is Windows GUI");

    // Maps an RVA to a file offset through the 40-byte section headers, using the raw size when
    // the virtual size is 0. An RVA in no section gives 0, which ends the descriptor loop below.
    auto offset = [&](uint32_t rva) -> size_t {
        for (size_t s = 0; s < sections; ++s) {
            const size_t h = table + 40 * s;
            const uint32_t va = u32(h + 12), vsize = u32(h + 8), raw = u32(h + 20);
            if (rva >= va && rva < va + (vsize != 0 ? vsize : u32(h + 16)))
                return raw + (rva - va);
        }
        return 0;
    };
    auto cstring = [&](size_t at) {
        std::string s;
        while (at < file.size() && file[at] != 0)
            s += static_cast<char>(file[at++]);
        return s;
    };

    const std::set<std::string> system = {"kernel32.dll", "user32.dll", "gdi32.dll",
                                          "msvcrt.dll",   "advapi32.dll", "shell32.dll",
                                          "comctl32.dll", "ole32.dll"};
    std::set<std::string> purlane;
    bool byName = true, found = false;
    // Import descriptors are 20 bytes and end at one whose name RVA, at +12, is zero. Any other
    // DLL needs only to be in the system list.
    for (size_t d = offset(importRva); d != 0 && u32(d + 12) != 0; d += 20) {
        const std::string dll = cstring(offset(u32(d + 12)));
        if (Lower(dll) != "purlane.dll") {
            Check(system.count(Lower(dll)) == 1, "imported DLL " + dll + " is a system DLL");
            continue;
        }
        found = true;
        // Uses the lookup thunks at +0 if present, else the address thunks at +16.
        const uint32_t thunks = u32(d) != 0 ? u32(d) : u32(d + 16);
        for (size_t t = offset(thunks);; t += pe32plus ? 8 : 4) {
            const uint64_t entry = pe32plus ? u64(t) : u32(t);
            if (entry == 0)
                break;
            // The top bit marks an import by ordinal. Otherwise the entry is the RVA of a hint
            // word followed by the name, hence +2.
            const uint64_t ordinalFlag = pe32plus ? (1ull << 63) : 0x80000000ull;
            if (entry & ordinalFlag) {
                byName = false;
                continue;
            }
            purlane.insert(cstring(offset(static_cast<uint32_t>(entry)) + 2));
        }
    }
    Check(found, "the import table names Purlane.dll");
    Check(byName, "every Purlane.dll import is by name, none by ordinal");
    const std::set<std::string> six = {"PRL_Connect", "PRL_Disconnect", "PRL_GetSerialNumber",
                                       "PRL_GetVersion", "PRL_ReadRele", "PRL_WriteRele"};
    std::string names;
    for (const std::string &n : purlane)
        names += " " + n;
    // Set equality: an extra or a missing import fails alike.
    Check(purlane == six, "Purlane.dll imports:" + names);
}

} // namespace

int main(int argc, char **argv)
{
    // Exit code 100 means wrong usage, and 1 means the file could not be loaded; otherwise the
    // code is the failure count.
    if (argc != 2) {
        std::fprintf(stderr, "usage: odrin_resource_check <Odrin.exe>\n");
        return 100;
    }
    std::string path = argv[1];
    // For example, /tmp/Odrin.exe becomes Z:\tmp\Odrin.exe.
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
        for (char &c : path)
            c = c == '/' ? '\\' : c;
    }

    // As a data file the image is mapped for its resources and none of its code runs, so its
    // Purlane.dll import need not resolve.
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    Check(module != nullptr, "load " + path + " as a data file");
    if (module == nullptr)
        return 1;
    MainDialog(module);
    AboutDialog(module);
    AboutString(module);
    Icon(module);
    Bitmap(module);
    FreeLibrary(module);
    // These two read the file by path and need no module, so they run after FreeLibrary.
    Version(path);
    Imports(path);

    std::printf("%d check(s) failed\n", g_failures);
    return g_failures;
}
