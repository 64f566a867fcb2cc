/*
 * Turns argv into a CliOptions in two stages: one loop reads and stores each argument, then three
 * checks judge the options against each other. Errors travel as strings: an empty one means
 * success, and the first non-empty one ends the work and becomes the result. ParseState carries
 * facts that the stored values cannot show, such as whether an option was written with its default
 * value. The checks must keep their order, because the first stores the input name and the second
 * fills in the live defaults that the later ones compare. The small parsers at the top accept
 * exact spellings and report failure as false; the code that calls them words the message.
 */
#include "cli_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

#include "input/input_name.h"

namespace fragmux_cli {
namespace {

// 10^9 fits in an int32_t, and 1000 times it fits easily in an int64_t, which the comparison 1000
// * den in ParseRate depends on.
constexpr int64_t kMaxCount = 1000000000;  // keeps every frame count and product in range
constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;

// Refuses the empty string, signs and spaces, which strtoll would let through. Callers that check
// this first need no end pointer after converting.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole number 1..kMaxCount.
bool ParseCount(const std::string& text, int64_t* value) {
  // kMaxCount has ten digits, so longer text is refused before strtoll can overflow. Leading zeros
  // count towards the ten: "00000000001" fails although its value is 1. On failure *value keeps
  // what it had.
  if (!AllDigits(text) || text.size() > 10) return false;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (parsed < 1 || parsed > kMaxCount) return false;
  *value = parsed;
  return true;
}

// The rule is complete when the result is true. For "frames:0" the kind has already been changed
// when ParseCount refuses the 0, so a caller must drop the rule on false.
bool ParseFragment(const std::string& text, FragmentRule* rule) {
  if (text == "keyframe") {
    rule->kind = FragmentRule::kKeyFrame;
    rule->value = 0;
    return true;
  }
  for (auto [prefix, kind] :
       {std::pair<const char*, FragmentRule::Kind>{"frames:", FragmentRule::kFrames},
        {"ms:", FragmentRule::kMillis}}) {
    const std::string p(prefix);
    // compare() cuts the range to the length of the text, so a text shorter than the prefix simply
    // differs. A bare "ms:" matches, and ParseCount then refuses the empty rest.
    if (text.compare(0, p.size(), p) == 0) {
      rule->kind = kind;
      return ParseCount(text.substr(p.size()), &rule->value);
    }
  }
  return false;
}

// "30", "29.97" or "30000/1001"; 0 < rate <= 1000.
bool ParseRate(const std::string& text, Rate* rate) {
  // The fraction is built in 64 bits and narrowed at the end. A plain whole number fills num alone
  // and keeps den at 1.
  int64_t num = 0;
  int64_t den = 1;
  // The slash is tested before the dot, so "29.97/1" is read as a fraction and fails, because
  // ParseCount takes digits alone.
  const size_t slash = text.find('/');
  const size_t dot = text.find('.');
  if (slash != std::string::npos) {
    if (!ParseCount(text.substr(0, slash), &num) || !ParseCount(text.substr(slash + 1), &den)) {
      return false;
    }
  } else if (dot != std::string::npos) {
    const std::string whole = text.substr(0, dot);
    const std::string fraction = text.substr(dot + 1);
    // Both sides of the dot need digits, so ".5" and "30." are refused. Four and six digits keep
    // num below 10^10, well inside int64_t.
    if (!AllDigits(whole) || !AllDigits(fraction) || whole.size() > 4 || fraction.size() > 6) {
      return false;
    }
    // One factor of ten for each decimal keeps the rate exact, without floating point. "29.97"
    // gives den 100 and num 29 * 100 + 97 = 2997; "29.970" gives 29970/1000, which the gcd below
    // reduces to the same 2997/100.
    for (size_t i = 0; i < fraction.size(); ++i) den *= 10;
    num = std::strtoll(whole.c_str(), nullptr, 10) * den +
          std::strtoll(fraction.c_str(), nullptr, 10);
  } else if (!ParseCount(text, &num)) {
    return false;
  }
  // Multiplying instead of dividing compares exactly: "1000.5" is 10005/10, and 10005 > 10000
  // refuses it. Zero, as in "0.0", can come from the decimal form and is stopped here too, so gcd
  // gets two positive numbers.
  if (num <= 0 || num > 1000 * den) return false;
  const int64_t divisor = std::gcd(num, den);
  num /= divisor;
  den /= divisor;
  // Guards the two narrowing casts below. With the limits above neither value exceeds 10^9 at this
  // point, so this matters if those limits are ever raised.
  if (num > std::numeric_limits<int32_t>::max() || den > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  rate->num = static_cast<int32_t>(num);
  rate->den = static_cast<int32_t>(den);
  return true;
}

// Checks the shape alone; the range and the evenness are tested in ApplySourceOption. "1280x720x2"
// fails because everything after the first x must be digits, and a capital X is not accepted.
bool ParseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  const std::string w = text.substr(0, x);
  const std::string h = text.substr(x + 1);
  // Five digits at most keep atoi within int.
  if (!AllDigits(w) || !AllDigits(h) || w.size() > 5 || h.size() > 5) return false;
  *width = std::atoi(w.c_str());
  *height = std::atoi(h.c_str());
  return true;
}

// BYTES, or N with K, M or G (powers of 1024): at least 64 KiB, at most 64 GiB.
bool ParseBytes(const std::string& text, uint64_t* bytes) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty()) {
    const char last = digits.back();
    const std::string units = "KMG";
    // The position in "KMG" gives the power of 1024: for "64M" it is 1, so unit becomes 1 << 20
    // and the value 64 * 1048576 = 67108864. Lower-case suffixes stay in the digits and are
    // refused, and so is a suffix with no number before it.
    const size_t power = units.find(last);
    if (power != std::string::npos) {
      unit = uint64_t{1} << (10 * (power + 1));
      digits.pop_back();
    }
  }
  if (!AllDigits(digits) || digits.size() > 12) return false;
  const uint64_t value = std::strtoull(digits.c_str(), nullptr, 10) * unit;
  // Both ends are allowed: 64K (65536) and 64G pass.
  if (value < (uint64_t{64} << 10) || value > (uint64_t{64} << 30)) return false;
  *bytes = value;
  return true;
}

bool ParseSeconds(const std::string& text, double* seconds) {
  // strtod also reads signs, leading spaces, exponents, hexadecimal, "inf" and "nan". Letting
  // through just digits and dots rules them all out beforehand.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value has to go
  // first.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer catches what the character test lets through: "1.2.3" stops at the second dot,
  // and "." converts nothing, so end still points at the dot. Zero is refused, which lets callers
  // use 0 for "not given".
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

// "127.0.0.1:8080", "[::1]:8080", ":8080" or "8080" (the address then 127.0.0.1); port 0 takes
// any free one.
bool ParseServe(const std::string& text, std::string* address, int* port) {
  std::string host = "127.0.0.1";
  std::string portText = text;
  // The last colon separates the port, since an IPv6 address has colons of its own.
  const size_t colon = text.rfind(':');
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The port's colon must directly follow the bracket. In "[::1]:8080" the bracket is at 4 and
    // the last colon at 5, so the host becomes "::1". In "[::1]" the last colon is at 2, and the
    // missing port is refused.
    if (close == std::string::npos || close + 1 != colon) return false;
    host = text.substr(1, close - 1);
    portText = text.substr(colon + 1);
  } else if (colon != std::string::npos) {
    if (text.find(':') != colon) return false;  // an IPv6 address needs its brackets
    // With nothing before the colon, as in ":8080", the default host stays.
    if (colon > 0) host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  if (!AllDigits(portText) || portText.size() > 5) return false;
  const long value = std::strtol(portText.c_str(), nullptr, 10);
  // The host can be empty here for "[]:8080". What it contains is not examined, so a host name
  // passes as well as an address.
  if (value > 65535 || host.empty()) return false;
  *address = host;
  *port = static_cast<int>(value);
  return true;
}

// "*" or an origin: scheme://host[:port], printable characters only (it becomes a header).
bool ValidOrigin(const std::string& text) {
  if (text == "*") return true;
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos || scheme == 0 || text.size() > 256) return false;
  for (char c : text) {
    // Where char is signed, bytes above 127 are negative and fail the first test; where it is
    // unsigned they fail the second. Control characters, spaces and line breaks are refused too,
    // so the value cannot end the header line it is put in.
    if (c <= ' ' || c > '~' || c == ',' || c == ';' || c == '"') return false;
  }
  return text.find('/', scheme + 3) == std::string::npos;
}

// The options of --serve; an empty string or the usage error.
std::string ParseServeOption(const std::string& name, const std::string& value,
                             CliOptions* options) {
  if (name == "serve") {
    if (!ParseServe(value, &options->serveAddress, &options->servePort)) {
      return "bad --serve '" + value + "': give ADDR:PORT, such as 127.0.0.1:8080 or [::1]:8080";
    }
  } else if (name == "part") {
    int64_t ms = 0;
    // substr(3) is reached only once the value is known to begin with "ms:", so it cannot start
    // beyond the end of the string.
    if (value.compare(0, 3, "ms:") != 0 || !ParseCount(value.substr(3), &ms) || ms < 50 ||
        ms > 60000) {
      return "bad --part '" + value + "': give ms:N, N from 50 to 60000";
    }
    options->partMs = static_cast<int>(ms);
  } else if (name == "max-connections") {
    int64_t count = 0;
    if (!ParseCount(value, &count) || count > 100000) {
      return "bad --max-connections '" + value + "': give a number from 1 to 100000";
    }
    options->maxConnections = static_cast<int>(count);
  } else if (name == "cors") {
    if (!ValidOrigin(value)) {
      return "bad --cors '" + value + "': give an origin such as https://example.org, or *";
    }
    options->corsOrigin = value;
  }
  return "";
}

// The sound options; an empty string or the usage error.
std::string ParseAudioOption(const std::string& name, const std::string& value,
                             CliOptions* options) {
  if (name == "audio") {
    static const struct {
      const char* name;
      AudioMode mode;
    } kModes[] = {{"auto", AudioMode::kAuto},
                  {"copy", AudioMode::kCopy},
                  {"aac", AudioMode::kAac},
                  {"none", AudioMode::kNone}};
    // Names must match exactly, in lower case. A new mode needs a row in the table and its name in
    // the message below and in the usage text.
    for (const auto& mode : kModes) {
      if (value == mode.name) {
        options->audio = mode.mode;
        return "";
      }
    }
    return "bad --audio '" + value + "': use auto, copy, aac or none";
  }
  if (name == "audio-bitrate") {
    // kbit/s, with or without a k: 96 and 96k are the same.
    const std::string digits = !value.empty() && (value.back() == 'k' || value.back() == 'K')
                                   ? value.substr(0, value.size() - 1)
                                   : value;
    int64_t kbits = 0;
    // A lone "k" leaves no digits and ParseCount refuses it.
    if (!ParseCount(digits, &kbits) || kbits < 8 || kbits > 512) {
      return "bad --audio-bitrate '" + value + "': give kbit/s from 8 to 512, such as 96k";
    }
    // Stored in bit/s, so 96k becomes 96000. The result is at least 8000, which leaves 0 to mean
    // "not given" in CheckInputAndOutputs.
    options->audioBitRate = kbits * 1000;
    return "";
  }
  // audio-stream: the input's stream numbers count from 0, as ffprobe shows them.
  int64_t index = 0;
  // ParseCount starts at 1, so stream 0 needs a branch of its own. The default of -1 remains the
  // mark for "not given".
  if (value == "0") {
    options->audioStream = 0;
  } else if (ParseCount(value, &index) && index < 100000) {
    options->audioStream = static_cast<int>(index);
  } else {
    return "bad --audio-stream '" + value + "': give the input's stream number, from 0";
  }
  return "";
}

// What --serve needs of the other options.
std::string CheckServeOptions(const CliOptions& options, bool partGiven, bool connectionsGiven) {
  // An empty address means no server. The two flags are needed because maxConnections holds 1000
  // either way, and partMs does not show whether --part was written. The origin needs no flag,
  // since ValidOrigin refuses an empty one.
  if (options.serveAddress.empty()) {
    if (partGiven) return "--part is for --live --serve";
    if (!options.corsOrigin.empty()) return "--cors is for --serve";
    if (connectionsGiven) return "--max-connections is for --serve";
    return "";
  }
  if (!options.live && partGiven) return "--part is for --live --serve";
  // Runs after CheckLive, so both values already include the live defaults. Equal lengths are
  // allowed. With keyframe or frames:N rules there is no length in milliseconds to compare with.
  if (options.live && options.fragment.kind == FragmentRule::kMillis &&
      options.partMs > options.fragment.value) {
    return "--part is longer than the segments (--fragment ms:" +
           std::to_string(options.fragment.value) + ")";
  }
  return "";
}

// The kind of file a name's extension says when it is a container other than MP4, else "":
// such a name on MP4 bytes misleads players and users alike.
std::string OtherContainer(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: "v1.0/out" has no
  // extension. An empty name and "-" have no dot and give "" as well.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The article is part of each entry because the message in CheckInputAndOutputs puts it straight
  // before the word "file".
  static const char* const kOthers[][2] = {
      {"mkv", "a Matroska"}, {"mka", "a Matroska"}, {"webm", "a WebM"},
      {"avi", "an AVI"},     {"ts", "an MPEG-TS"},  {"m2ts", "an MPEG-TS"},
      {"mts", "an MPEG-TS"}, {"flv", "an FLV"},     {"ogg", "an Ogg"},
      {"ogv", "an Ogg"},     {"mpg", "an MPEG"},    {"mpeg", "an MPEG"},
      {"wmv", "an ASF"},     {"asf", "an ASF"},     {"h264", "a raw H.264"},
      {"264", "a raw H.264"}};
  for (const auto& other : kOthers) {
    if (ext == other[0]) return other[1];
  }
  return "";
}

}  // namespace

// The defaults and limits in this text are typed by hand. They repeat the initial values in
// CliOptions and the ranges tested by the parsers, so a change there has to be made here as well.
std::string UsageText() {
  return "usage: fragmux [options] [INPUT]\n"
         "\n"
         "Packages the H.264, HEVC or AV1 video of INPUT (mp4, mov, mkv, ts, flv, ivf, raw\n"
         ".h264/.264/.hevc/.h265, or any file FFmpeg reads; - for standard input) and its sound\n"
         "(or the sound alone) as fragmented MP4. Without INPUT it encodes a moving test\n"
         "pattern.\n"
         "\n"
         "Output (at least one):\n"
         "  -o, --output FILE.mp4   one fragmented MP4 file (- for standard output)\n"
         "  --segments DIR          DIR/init.mp4, DIR/seg-00000.m4s ..., an HLS playlist\n"
         "                          DIR/index.m3u8, a DASH manifest DIR/manifest.mpd and\n"
         "                          DIR/player.html\n"
         "  --no-player             no player.html beside the segments (one already in DIR\n"
         "                          is left alone)\n"
         "\n"
         "Options:\n"
         "  --publish URL           every file of --segments is also sent to the HTTP origin\n"
         "                          URL (http:// or https://, ending in /) with PUT, and each\n"
         "                          one the live window drops is deleted there; works without\n"
         "                          --segments DIR too\n"
         "  --publish-connections N uploads at once (default 4, up to 64)\n"
         "  --publish-queue BYTES   uploads waiting at most (default 64M; K, M, G suffixes)\n"
         "  --publish-ca FILE       a CA certificate (PEM) trusted beside the system's\n"
         "  --publish-header-file FILE\n"
         "                          extra request headers, one 'Name: value' a line (or in\n"
         "                          the environment variable FRAGMUX_PUBLISH_HEADERS)\n"
         "  --fragment RULE         where fragments end: keyframe (default: at each key frame),\n"
         "                          frames:N (every N frames), ms:N (at the first key frame\n"
         "                          once the fragment holds N ms)\n"
         "  --live                  live input (- for standard input, a named pipe, or an\n"
         "                          rtsp, rtmp, srt, udp, tcp, http or https URL): each\n"
         "                          segment is listed as soon as it is closed in a rolling\n"
         "                          playlist; fragments default to ms:2000\n"
         "  --window K              live: the playlist lists the last K segments (default 6);\n"
         "                          older ones are deleted K segments later; at least 3\n"
         "  --reconnect S           live URL input: when it ends or fails, open it again for\n"
         "                          up to S seconds (the playlist stays live meanwhile); the\n"
         "                          stream goes on after a discontinuity\n"
         "  --serve ADDR:PORT       serve the output over HTTP from memory (ADDR defaults to\n"
         "                          127.0.0.1; port 0: any free one); without --live the\n"
         "                          tool serves until a signal\n"
         "  --part ms:N             live --serve: low-latency parts of about N ms, from 50\n"
         "                          (default 200), each one fragment\n"
         "  --cors ORIGIN           --serve: let pages of ORIGIN (or *) read the stream\n"
         "  --max-connections N     --serve: connections open at once (default 1000); more\n"
         "                          are refused, with a line on standard error\n"
         "  --audio MODE            the input's sound: auto (default: copied where MP4\n"
         "                          players take it, AAC, Opus, FLAC, and MP3 in -o only;\n"
         "                          else turned into AAC-LC), copy (refused when it cannot\n"
         "                          be copied), aac (always AAC-LC) or none (left out)\n"
         "  --audio-bitrate K       kbit/s of the AAC encoder, 8 to 512 (default 128 stereo,\n"
         "                          64 mono)\n"
         "  --audio-stream N        the input's stream N as the sound (default: FFmpeg's\n"
         "                          best choice beside the video)\n"
         "  -q, --quiet             no progress line, notes or summary; errors only\n"
         "  -h, --help              this text\n"
         "  -V, --version           versions of the tool, the library and FFmpeg\n"
         "\n"
         "Built-in source (only without INPUT):\n"
         "  --duration S            seconds of video (default 10)\n"
         "  --size WxH              picture size, even numbers from 16 to 8192 (default 1280x720)\n"
         "  --fps R                 frame rate: 30, 29.97 or 30000/1001 (default 30); also the\n"
         "                          frame rate of a raw H.264 or HEVC INPUT, which has no\n"
         "                          timestamps\n"
         "\n"
         "Exit status: 0 success, 1 failure while working, 2 bad command line.\n"
         "\n"
         "Examples:\n"
         "  fragmux --segments out/ phone.mp4       video and sound: HLS, DASH and a player page\n"
         "  fragmux -o out.mp4 holiday.mkv          one fragmented MP4 file\n"
         "  fragmux --segments site/ holiday.mkv    HLS and DASH segments and a player page\n"
         "  fragmux --segments demo/                the built-in test pattern, 10 s\n"
         "  fragmux --live --segments live/ -       a live MPEG-TS feed on standard input\n"
         "\n"
         "The whole reference: docs/tool.md in the source, or man fragmux.\n";
}

namespace {

// One row of the option table. A shortName of 0 means that there is no one-letter form.
struct OptionInfo {
  const char* longName;
  char shortName;
  bool takesValue;
};

// A new option needs a row here and a branch in one of the Apply or Parse...Option functions. With
// the row alone it would be accepted and do nothing, because ApplyOption hands names it does not
// know to ApplyOutputOption, which ignores them.
const OptionInfo kOptions[] = {
    {"output", 'o', true},        {"segments", 0, true},   {"fragment", 0, true},
    {"quiet", 'q', false},        {"help", 'h', false},    {"version", 'V', false},
    {"duration", 0, true},        {"size", 0, true},       {"fps", 0, true},
    {"live", 0, false},           {"window", 0, true},     {"no-player", 0, false},
    {"serve", 0, true},           {"part", 0, true},       {"cors", 0, true},
    {"max-connections", 0, true}, {"publish", 0, true},    {"publish-connections", 0, true},
    {"publish-queue", 0, true},   {"publish-ca", 0, true}, {"publish-header-file", 0, true},
    {"reconnect", 0, true},       {"audio", 0, true},      {"audio-bitrate", 0, true},
    {"audio-stream", 0, true},
};

// What the command line said beyond the options' own values.
struct ParseState {
  std::vector<std::string> positional;
  // Also answers whether an option was written at all, which CheckRest asks for "part" and
  // "max-connections".
  std::vector<std::string> seen;  // long names, to refuse one given twice
  // --fps is left out on purpose of this flag: it is also allowed with an INPUT, where --duration
  // and --size are refused.
  bool sourceOptions = false;     // --duration or --size
  // Needed because the default window of 6 looks the same as a written --window 6.
  bool windowGiven = false;
  bool publishOptions = false;  // any --publish-* beside --publish
  bool was(const char* name) const {
    return std::find(seen.begin(), seen.end(), name) != seen.end();
  }
};

// One option as written: its table entry, the name to show in messages and its value.
struct GivenOption {
  // Points into kOptions, and stays null until a row matches.
  const OptionInfo* known = nullptr;
  std::string shown;
  std::string value;
};

// Reads the option at argv[*i] (and the value after it, if it takes one).
std::string ReadOption(int argc, char** argv, int* i, GivenOption* given) {
  // Fills in the option as written and returns an error or "". It moves *i forward when the value
  // is the next argument, so that the caller's loop does not read that value again.
  const std::string arg = argv[*i];
  given->shown = arg;
  bool hasValue = false;
  if (arg.compare(0, 2, "--") == 0) {
    // Splits at the first equals sign, so the value may contain more of them. "--size=640x360" has
    // it at 6: the name is the 4 characters from 2, "size", and the rest is the value.
    const size_t equals = arg.find('=');
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    given->shown = "--" + name;
    if (equals != std::string::npos) {
      given->value = arg.substr(equals + 1);
      hasValue = true;
    }
    for (const OptionInfo& s : kOptions) {
      if (name == s.longName) given->known = &s;
    }
  } else if (arg.size() == 2) {
    for (const OptionInfo& s : kOptions) {
      if (s.shortName != 0 && arg[1] == s.shortName) given->known = &s;
    }
  }
  const std::string& shown = given->shown;
  if (!given->known) return "unknown option '" + shown + "'";
  // The next argument is taken whatever it looks like, which makes "-o -" work, but also takes a
  // following option name as the value. "--output=" counts as having a value, an empty one, and is
  // left for ApplyOutputOption to refuse.
  if (given->known->takesValue && !hasValue) {
    if (*i + 1 >= argc) return "option '" + shown + "' needs a value";
    given->value = argv[++*i];
  } else if (!given->known->takesValue && hasValue) {
    return "option '" + shown + "' takes no value";
  }
  return "";
}

// --output, --segments and --publish with its own options.
std::string ApplyOutputOption(const std::string& name, const std::string& shown,
                              const std::string& value, CliOptions* options, ParseState* state) {
  if (name == "output") {
    // An empty string in CliOptions means "not given", so an empty value must not be stored. The
    // same holds for the directory, the URL and the file names below.
    if (value.empty()) return "option '" + shown + "' needs a file name";
    options->outputFile = value;
  } else if (name == "segments") {
    if (value.empty()) return "option '" + shown + "' needs a directory";
    options->segmentsDir = value;
  } else if (name == "publish") {
    if (value.empty()) return "option '" + shown + "' needs a URL";
    options->publishUrl = value;
  } else if (name == "publish-connections") {
    // The publish options have working defaults, so this flag is how CheckInputAndOutputs learns
    // that one was written without --publish.
    state->publishOptions = true;
    int64_t connections = 0;
    if (!ParseCount(value, &connections) || connections > 64) {
      return "bad --publish-connections '" + value + "': give a number from 1 to 64";
    }
    options->publishConnections = static_cast<int>(connections);
  } else if (name == "publish-queue") {
    state->publishOptions = true;
    if (!ParseBytes(value, &options->publishQueueBytes)) {
      return "bad --publish-queue '" + value +
             "': give bytes from 64K to 64G, such as 67108864 or 64M";
    }
  } else if (name == "publish-ca" || name == "publish-header-file") {
    state->publishOptions = true;
    if (value.empty()) return "option '" + shown + "' needs a file name";
    (name == "publish-ca" ? options->publishCa : options->publishHeaderFile) = value;
  } else if (name == "no-player") {
    options->player = false;
  }
  return "";
}

// --live, --window, --reconnect and --fragment.
std::string ApplyStreamOption(const std::string& name, const std::string& value,
                              CliOptions* options, ParseState* state) {
  if (name == "live") {
    options->live = true;
  } else if (name == "window") {
    int64_t window = 0;
    if (!ParseCount(value, &window) || window > 100000) {
      return "bad --window '" + value + "': give a number of segments from 1 to 100000";
    }
    options->window = static_cast<int>(window);
    // A window of 1 or 2 is raised to 3 instead of refused, and windowRaised records it for the
    // caller. Zero has already failed in ParseCount.
    if (options->window < kMinWindow) {
      options->window = kMinWindow;
      options->windowRaised = true;
    }
    state->windowGiven = true;
  } else if (name == "reconnect") {
    // ParseSeconds accepts values above 0 alone, so a stored 0 still means that reconnecting is
    // off.
    if (!ParseSeconds(value, &options->reconnectSeconds) || options->reconnectSeconds > 86400) {
      return "bad --reconnect '" + value + "': give seconds above 0 and up to 86400";
    }
  } else if (name == "fragment") {
    // Lets CheckLive tell a written "keyframe" from the same default, which it replaces in live
    // mode.
    options->fragmentGiven = true;
    if (!ParseFragment(value, &options->fragment)) {
      return "bad --fragment '" + value +
             "': use keyframe, frames:N or ms:N (N a whole number from 1)";
    }
  }
  return "";
}

// --duration, --size and --fps.
std::string ApplySourceOption(const std::string& name, const std::string& value,
                              CliOptions* options, ParseState* state) {
  if (name == "duration") {
    state->sourceOptions = true;
    if (!ParseSeconds(value, &options->durationSeconds)) {
      return "bad --duration '" + value + "': give seconds above 0, such as 10 or 2.5";
    }
  } else if (name == "size") {
    state->sourceOptions = true;
    // ParseSize comes first in the chain, so the range tests see freshly parsed numbers.
    // "1280x721" parses but is refused for its odd height.
    if (!ParseSize(value, &options->width, &options->height) || options->width < kMinSide ||
        options->height < kMinSide || options->width > kMaxSide || options->height > kMaxSide ||
        options->width % 2 != 0 || options->height % 2 != 0) {
      return "bad --size '" + value + "': give WxH, even numbers from 16 to 8192, such as 1280x720";
    }
  } else if (name == "fps") {
    options->fpsGiven = true;
    if (!ParseRate(value, &options->fps)) {
      return "bad --fps '" + value +
             "': give a rate above 0 and up to 1000, such as 30, 29.97 or 30000/1001";
    }
  }
  return "";
}

// Sends an option to the function for its group. The output group gets the rest, along with the
// spelling the user typed, because its messages may have to say -o or --output.
std::string ApplyOption(const GivenOption& given, CliOptions* options, ParseState* state) {
  const std::string name = given.known->longName;
  if (name == "quiet") {
    options->quiet = true;
    return "";
  }
  if (name == "serve" || name == "part" || name == "cors" || name == "max-connections") {
    return ParseServeOption(name, given.value, options);
  }
  if (name == "audio" || name == "audio-bitrate" || name == "audio-stream") {
    return ParseAudioOption(name, given.value, options);
  }
  if (name == "duration" || name == "size" || name == "fps") {
    return ApplySourceOption(name, given.value, options, state);
  }
  if (name == "live" || name == "window" || name == "reconnect" || name == "fragment") {
    return ApplyStreamOption(name, given.value, options, state);
  }
  return ApplyOutputOption(name, given.shown, given.value, options, state);
}

// Reads every argument; stops early (with no error) at --help or --version.
std::string ReadArguments(int argc, char** argv, CliOptions* options, ParseState* state) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is an INPUT, not an option. An empty argument is kept as well, so that
    // CheckInputAndOutputs can refuse it instead of quietly using the built-in source.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      state->positional.push_back(arg);
      continue;
    }
    // Everything after "--" is positional, which allows an input name that begins with a dash.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A new object for each option, so no value or table row is carried over from the one before.
    GivenOption given;
    const std::string error = ReadOption(argc, argv, &i, &given);
    if (!error.empty()) return error;
    const std::string name = given.known->longName;
    // Compared by long name, so "-o a.mp4 --output b.mp4" counts as the same option given twice.
    if (state->was(name.c_str())) return "option '" + given.shown + "' given twice";
    state->seen.push_back(name);
    // Arguments after this one are not looked at: "--help --bogus" shows the help, while "--bogus
    // --help" is an error.
    if (name == "help" || name == "version") {
      (name == "help" ? options->help : options->version) = true;
      return "";
    }
    const std::string applyError = ApplyOption(given, options, state);
    if (!applyError.empty()) return applyError;
  }
  return "";
}

// The input, the outputs and the sound options together.
std::string CheckInputAndOutputs(const ParseState& state, CliOptions* options) {
  if (state.positional.size() > 1)
    return "more than one INPUT given ('" + state.positional[1] + "')";
  if (!state.positional.empty()) {
    if (state.positional[0].empty()) return "INPUT is an empty name";
    options->input = state.positional[0];
  }
  // Checked on the name alone, so "-o film.mkv" is refused before any work starts.
  const std::string other = OtherContainer(options->outputFile);
  if (!other.empty()) {
    return "-o '" + options->outputFile + "' names " + other +
           " file; fragmux writes fragmented MP4 (name it .mp4)";
  }
  if (options->outputFile.empty() && options->segmentsDir.empty() &&
      options->serveAddress.empty() && options->publishUrl.empty()) {
    return "no output: give -o FILE.mp4, --segments DIR, --serve ADDR:PORT or --publish URL";
  }
  if (state.publishOptions && options->publishUrl.empty()) {
    return "--publish-connections, --publish-queue, --publish-ca and --publish-header-file are "
           "for --publish";
  }
  // Without an INPUT the sound options must still hold their defaults: kAuto, 0 and -1 stand for
  // "not given".
  if (options->input.empty() && (options->audio != AudioMode::kAuto || options->audioBitRate > 0 ||
                                 options->audioStream >= 0)) {
    return "--audio, --audio-bitrate and --audio-stream are for an INPUT (the built-in source "
           "has no sound)";
  }
  if (options->audio == AudioMode::kNone &&
      (options->audioBitRate > 0 || options->audioStream >= 0)) {
    return "--audio none writes no sound: --audio-bitrate and --audio-stream do not apply";
  }
  if (!options->input.empty() && state.sourceOptions) {
    return "--duration and --size are for the built-in source, not for an INPUT";
  }
  return "";
}

// --live and what goes with it; live defaults.
std::string CheckLive(const ParseState& state, CliOptions* options) {
  if (options->live) {
    // CheckInputAndOutputs has to run before this, since it is what copies the positional argument
    // into options->input.
    if (options->input.empty()) return "--live needs an INPUT, such as - for standard input";
    if (options->segmentsDir.empty() && options->serveAddress.empty() &&
        options->publishUrl.empty()) {
      return "--live needs --segments DIR, --serve ADDR:PORT or --publish URL";
    }
    if (!options->outputFile.empty() && options->outputFile != "-") {
      return "--live writes no -o file (only -o - beside --segments DIR or --publish URL)";
    }
    // Live fragments end at the first key frame after two seconds, unless told otherwise.
    if (!options->fragmentGiven) options->fragment = FragmentRule{FragmentRule::kMillis, 2000};
    // A part length of 0 means that none was given, because --part accepts 50 and up. The default
    // has to be set before CheckServeOptions compares it with the fragment length.
    if (!options->serveAddress.empty() && options->partMs == 0) options->partMs = 200;
  } else if (state.windowGiven) {
    return "--window is for --live";
  }
  // ClassifyInput is called last in the chain, once --live and a non-empty input are certain.
  if (options->reconnectSeconds > 0 && (!options->live || options->input.empty() ||
                                        ClassifyInput(options->input).kind != InputName::kUrl)) {
    return "--reconnect is for --live with a URL INPUT";
  }
  return "";
}

// The player, the server and the built-in source.
std::string CheckRest(const ParseState& state, const CliOptions* options) {
  if (!options->player && options->segmentsDir.empty() && options->serveAddress.empty() &&
      options->publishUrl.empty()) {
    return "--no-player is for --segments or --serve";
  }
  const std::string serveError =
      CheckServeOptions(*options, state.was("part"), state.was("max-connections"));
  if (!serveError.empty()) return serveError;
  if (options->input.empty()) {
    // durationSeconds is a double, so nothing is cut off by integer division: 10 s at 30/1 gives
    // 300 frames. ParseRate keeps den above 0.
    const double frames = options->durationSeconds * options->fps.num / options->fps.den;
    // Rounds to the nearest frame: at 30 fps, 0.02 s is 0.6 frames and counts as one, while 0.01 s
    // is 0.3 and is refused.
    if (std::llround(frames) < 1) return "--duration is shorter than one frame";
    if (frames > static_cast<double>(kMaxCount)) return "--duration gives too many frames";
  }
  return "";
}

}  // namespace

// Expects a freshly constructed CliOptions: nothing is reset here, and the checks read its initial
// values as "not given". After an error it may be partly filled and should not be used.
std::string ParseOptions(int argc, char** argv, CliOptions* options) {
  ParseState state;
  std::string error = ReadArguments(argc, argv, options, &state);
  // Help and version leave before the checks, which would otherwise refuse a bare "fragmux --help"
  // for having no output.
  if (!error.empty() || options->help || options->version) return error;
  error = CheckInputAndOutputs(state, options);
  if (error.empty()) error = CheckLive(state, options);
  if (error.empty()) error = CheckRest(state, options);
  return error;
}

}  // namespace fragmux_cli
