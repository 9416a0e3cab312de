// log.hpp - one line per event on stderr, which systemd hands to the journal.
//
//   log::Info() << "module " << name << " online";
//
// Each line goes out in one write(), so lines from several threads never
// mix. Under systemd (JOURNAL_STREAM set) every line starts with its
// priority as "<N>", which the journal turns into the entry's level.
#ifndef PURLANED_LOG_HPP
#define PURLANED_LOG_HPP

#include <sstream>
#include <string>
#include <string_view>

namespace purlaned::log {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Write one finished line.
void Write(Level level, std::string_view text);

// Where lines go instead of stderr (tests); an empty function restores it.
void SetSinkForTests(void (*sink)(Level, std::string_view));

class Line {
public:
    explicit Line(Level level) : level_(level) {}
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line() { Write(level_, out_.str()); }
    template <class T> Line &operator<<(const T &value)
    {
        out_ << value;
        return *this;
    }

private:
    Level level_;
    std::ostringstream out_;
};

inline Line Error() { return Line(Level::Error); }
inline Line Warning() { return Line(Level::Warning); }
inline Line Info() { return Line(Level::Info); }

// Text from outside (topics, payloads, serial numbers) made safe for one log
// line: bytes outside printable ASCII become \xNN, and at most @p max bytes
// of the input are shown, "..." marking a cut.
std::string Quote(std::string_view text, std::size_t max = 64);

} // namespace purlaned::log

#endif
