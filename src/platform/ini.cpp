// INI reads through iniparser (a file parsed into a table once for each text it has), config.ini keys, the
// Resources folder.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <iniparser.h>
}

#ifndef TQCAM_RESOURCES_DIR
#define TQCAM_RESOURCES_DIR "/usr/local/share/tqcam/Resources/"
#endif

namespace {

// iniparser keeps "section:key" in lower case.
std::string format_key(const char* section, const char* key) {
    std::string k = section ? section : "";
    k += ':';
    k += key ? key : "";
    for (char& c : k)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return k;
}

// An INI file of ours is a few kilobytes; anything near this is not one.
constexpr off_t kMaxIniBytes = 1 << 20;

// Says once per process and file (the name and what it names) why an INI file is not read: the reads come again at
// every open.
void warn_once(const char* path, const struct stat* st, const char* why) {
    static std::mutex m;
    static std::set<std::string> warned;
    std::string key = path;
    if (st)
        key += ':' + std::to_string(st->st_dev) + ':' + std::to_string(st->st_ino) + ':' +
               std::to_string(st->st_mode & S_IFMT);
    {
        std::lock_guard<std::mutex> lock(m);
        if (!warned.insert(key).second) return;
    }
    TQ_LOG(5, "INI file %s not read (%s): its defaults stand\n", path, why);
}

// The text of an INI file. False without a word when the file is absent or unreadable; false with a log line when
// it is not a regular file of a bounded size (read_regular_file). A file cut or failing while it was read gives what
// it held.
bool read_text(const char* path, std::vector<char>& text) {
    if (!path) return false;
    struct stat st {};
    switch (read_regular_file(path, kMaxIniBytes, text, &st)) {
    case 0:
    case kFileCutShort:
        return true;
    case kNotRegularFile:
        warn_once(path, &st, "not a regular file");
        return false;
    case kFileTooLarge:
        warn_once(path, &st, "larger than an INI file");
        return false;
    default:
        // A regular file whose read failed gives what it held; a name that could not be opened is absent.
        return S_ISREG(st.st_mode);
    }
}

// One INI file's entries as iniparser reads them: "section:key" in lower case to its value, and each section's own
// entry ("section") without one.
using IniTable = std::unordered_map<std::string, std::optional<std::string>>;

// iniparser reads a line into 1024 bytes, and its look-ups lower-case a key into as many (longer ones are cut).
constexpr size_t kIniLineBytes = 1024;

// iniparser keeps its entries in an array that every new key is compared with, so that a file's parse grows with the
// square of its keys (seconds for a 1 MiB file of 100,000 keys). The text is handed to it in pieces of about this many
// lines, each cut after a line that ends a value (see piece_end), and their entries are gathered in one hash table.
constexpr size_t kPieceLines = 512;

// A key that no INI file of ours holds: appended to a piece, it comes back as "<section>:<probe>" and so tells the
// section the piece ends in, which the next piece starts with.
constexpr const char* kSectionProbe = "\x01tqcam-section-probe";

// Whether iniparser's reading of a text may be cut after this line (its bytes without the '\n') and go on at the next
// one as at the start of a file in the same section: the line is short, holds no NUL byte and ends in something else
// than blanks or the backslash that continues a value on the next line, so that iniparser has read a whole entry
// there whatever came before.
bool piece_end(const char* line, size_t length) {
    if (length >= kIniLineBytes - 24 || memchr(line, '\0', length)) return false;
    while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1])))
        --length;
    return length > 0 && line[length - 1] != '\\';
}

// What iniparser said while this thread parsed one file's pieces, by cause: it says each line it cannot read (two
// lines of text each), so that a file of bad lines printed hundreds of thousands of lines whatever the log level.
// They are counted here and said once per cause when the file is parsed (report_complaints).
struct IniComplaints {
    long piece_line = 0;            // the file's line number of the piece's first own line
    bool piece_has_section = false; // the piece starts with a section line of ours
    size_t unreadable = 0;          // lines iniparser cannot read
    long first_unreadable = 0;      // the file's line number of the first
    size_t too_long = 0;            // pieces cut short by a line longer than iniparser reads
    long first_too_long = 0;
    std::string other; // the first message of another kind, without its line end

    // The file's line number of the piece's line `lineno` (iniparser counts from 1).
    long file_line(long lineno) const { return piece_line + lineno - 1 - (piece_has_section ? 1 : 0); }
};

// The file being parsed on this thread; null while iniparser is used by someone else in the process.
thread_local IniComplaints* parsing = nullptr;

// iniparser's error callback for the whole process. Outside the reader's parses it prints as iniparser's own does,
// so that an application's use of iniparser is unchanged.
int on_iniparser_message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    IniComplaints* c = parsing;
    if (!c) {
        const int n = vfprintf(stderr, format, args);
        va_end(args);
        return n;
    }
    char text[256];
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The number iniparser gives in parentheses is the line's within the piece it was handed.
    const char* open = strrchr(text, '(');
    const long lineno = open ? strtol(open + 1, nullptr, 10) : 0;
    if (strstr(format, "syntax error")) {
        if (c->unreadable++ == 0) c->first_unreadable = c->file_line(lineno);
    } else if (strstr(format, "too long")) {
        if (c->too_long++ == 0) c->first_too_long = c->file_line(lineno);
    } else if (strncmp(format, "-> ", 3) != 0 && c->other.empty()) {
        // "-> <line>" follows each syntax error: the line itself, not said again.
        c->other = text;
        while (!c->other.empty() && (c->other.back() == '\n' || c->other.back() == '\r'))
            c->other.pop_back();
    }
    return n;
}

// Points this thread's iniparser messages at one file's complaints while it lives.
class ParsingGuard {
  public:
    explicit ParsingGuard(IniComplaints& c) { parsing = &c; }
    ~ParsingGuard() { parsing = nullptr; }
    ParsingGuard(const ParsingGuard&) = delete;
    ParsingGuard& operator=(const ParsingGuard&) = delete;
};

// The callback is iniparser's single global: set once, before the first parse of any thread.
void route_iniparser_messages() {
    static std::once_flag once;
    std::call_once(once, [] { iniparser_set_error_callback(on_iniparser_message); });
}

// One log line for each cause iniparser gave for the file's text. They are file messages: said at every level.
void report_complaints(const char* path, const IniComplaints& c) {
    if (c.unreadable == 1)
        TQ_LOG(5, "INI file %s not read (iniparser cannot read line %ld): its defaults stand\n", path,
               c.first_unreadable);
    else if (c.unreadable > 1)
        TQ_LOG(5, "INI file %s not read (iniparser cannot read line %ld and %zu more): its defaults stand\n", path,
               c.first_unreadable, c.unreadable - 1);
    if (c.too_long)
        TQ_LOG(5, "INI file %s not read (line %ld is longer than %zu bytes): its defaults stand\n", path,
               c.first_too_long, kIniLineBytes - 2);
    if (!c.other.empty()) TQ_LOG(5, "INI file %s not read (%s): its defaults stand\n", path, c.other.c_str());
}

// Hands a text to iniparser through an anonymous in-memory file of this process, so that what it parses is that
// text, whatever a file name is made to point at meanwhile (iniparser takes a path alone). Null when the text is no
// INI file (iniparser's messages, gathered in IniComplaints, say why) or the text could not be put there.
dictionary* parse_piece(int mem, const std::string& text, const char* path) {
    size_t put = 0;
    if (ftruncate(mem, 0) == 0) {
        while (put < text.size()) {
            const ssize_t n = pwrite(mem, text.data() + put, text.size() - put, static_cast<off_t>(put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            put += static_cast<size_t>(n);
        }
    }
    if (put != text.size()) {
        warn_once(path, nullptr, "no room for its text");
        return nullptr;
    }
    char name[48];
    snprintf(name, sizeof name, "/proc/self/fd/%d", mem);
    return iniparser_load(name);
}

// The table of an INI file's text, or null when iniparser refuses the text (a syntax error, a line too long).
std::shared_ptr<const IniTable> parse(const std::vector<char>& text, const char* path) {
    const int mem = memfd_create("tqcam-ini", MFD_CLOEXEC);
    if (mem < 0) {
        warn_once(path, nullptr, strerror(errno));
        return nullptr;
    }
    route_iniparser_messages();
    IniComplaints complaints;
    std::optional<ParsingGuard> guard(std::in_place, complaints);
    auto table = std::make_shared<IniTable>();
    // A line holds one entry at most: room for them all at once, rather than rehashing the table as it grows.
    table->reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    bool refused = false;
    long line = 1;       // the file's line number at `from`
    std::string section; // the section the next piece starts in ("": none yet)
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* from = begin;
    while (from < end) {
        // The piece: kPieceLines lines on to the next line it may end after, or the rest of the text.
        const char* to = from;
        size_t lines = 0;
        while (to < end) {
            const char* eol = static_cast<const char*>(memchr(to, '\n', static_cast<size_t>(end - to)));
            if (!eol) {
                to = end;
                break;
            }
            const char* line = to;
            to = eol + 1;
            if (++lines >= kPieceLines && piece_end(line, static_cast<size_t>(eol - line))) break;
        }
        const bool last = to == end;
        std::string piece;
        complaints.piece_line = line;
        complaints.piece_has_section = !section.empty();
        if (!section.empty()) piece = "[" + section + "]\n";
        piece.append(from, to);
        if (!last) piece.append(kSectionProbe).append("=1\n");
        dictionary* d = parse_piece(mem, piece, path);
        if (!d) {
            // iniparser refuses a whole file for one bad line: the others are read on so that their count is said.
            refused = true;
            section.clear();
        } else {
            for (ssize_t i = 0; i < d->size; ++i) {
                if (!d->key[i]) continue;
                std::string key = d->key[i];
                const size_t probe = key.rfind(kSectionProbe);
                if (!last && probe != std::string::npos && probe + strlen(kSectionProbe) == key.size() && probe > 0 &&
                    key[probe - 1] == ':') {
                    section = key.substr(0, probe - 1);
                    continue;
                }
                // The section line put before the piece names a section the table has already.
                if (!d->val[i] && table->count(key)) continue;
                (*table)[std::move(key)] =
                    d->val[i] ? std::optional<std::string>(d->val[i]) : std::optional<std::string>();
            }
            iniparser_freedict(d);
        }
        line += static_cast<long>(lines);
        from = to;
    }
    guard.reset();
    close(mem);
    report_complaints(path, complaints);
    if (refused) return nullptr;
    return table;
}

// The table of the file at `path` now, or null when it is absent or no INI file. The file is read at every call, as
// the reads before it were, and parsed only when its text changed since the last call for that path: the library
// reads its keys one by one, several for each camera it lists or opens.
std::shared_ptr<const IniTable> load(const char* path) {
    struct Parsed {
        std::string path;
        std::vector<char> text;
        std::shared_ptr<const IniTable> table;
    };
    // config.ini and a few cooler tuning files; the oldest entry makes room. Kept to the process's end: a thread may
    // still read a key while the process exits.
    constexpr size_t kKeptFiles = 4;
    static std::mutex& m = *new std::mutex;
    static std::vector<Parsed>& kept = *new std::vector<Parsed>;

    std::vector<char> text;
    if (!read_text(path, text)) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m);
        for (const Parsed& p : kept)
            if (p.path == path && p.text == text) return p.table;
    }
    std::shared_ptr<const IniTable> table = parse(text, path);
    std::lock_guard<std::mutex> lock(m);
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->path == path) {
            kept.erase(it);
            break;
        }
    if (kept.size() >= kKeptFiles) kept.erase(kept.begin());
    kept.push_back({path, std::move(text), table});
    return table;
}

// The value of "section:key" as iniparser's look-up finds it: absent (null), a section's own entry (a null value)
// or the key's text.
const std::optional<std::string>* find(const IniTable& table, const char* section, const char* key) {
    std::string k = format_key(section, key);
    if (k.size() > kIniLineBytes) k.resize(kIniLineBytes);
    const auto it = table.find(k);
    return it == table.end() ? nullptr : &it->second;
}

} // namespace

bool ini_file_readable(const char* path) {
    std::vector<char> text;
    return read_text(path, text);
}

std::string resources_folder() {
    const char* env = secure_getenv("TQCAM_RESOURCES");
    std::string dir = (env && *env) ? env : TQCAM_RESOURCES_DIR;
    if (dir.back() != '/') dir += '/';
    return dir;
}

int GetPrivateProfileInt(const char* section, const char* key, int default_value, const char* path) {
    const std::shared_ptr<const IniTable> table = load(path);
    if (!table) return default_value;
    const std::optional<std::string>* v = find(*table, section, key);
    // A section's own entry has no value to read as a number (iniparser's own look-up would read through null).
    if (!v || !*v) return default_value;
    return static_cast<int>(strtol((*v)->c_str(), nullptr, 0));
}

int GetPrivateProfileString(const char* section, const char* key, const char* default_text, char* out, size_t size,
                            const char* path) {
    if (!out || size == 0) return 0;
    const std::shared_ptr<const IniTable> table = load(path);
    if (!table) return 0;
    const std::optional<std::string>* v = find(*table, section, key);
    // Absent: the default; a section's own entry: nothing.
    const char* text = !v ? (default_text ? default_text : "") : *v ? (*v)->c_str() : "";
    const size_t n = strnlen(text, size - 1);
    if (n) memcpy(out, text, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

int GetRegInt(const char* section, const char* key, int default_value, int hive) {
    (void)hive;
    const std::string path = resources_folder() + "config.ini";
    return GetPrivateProfileInt(section, key, default_value, path.c_str());
}

int GetRegIntOrDefault(const char* key, int family_default) {
    // Both registry hives of the original are the one config.ini here: it is read once.
    const int v = GetRegInt(kConfigSection, key, kRegNotConfigured, 0);
    return v == kRegNotConfigured ? family_default : v;
}
