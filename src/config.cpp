#include "config.h"

#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>

#include "text.h"
#include "version.h"

namespace zelvar {

namespace {

constexpr const char* kBadHost = "That doesn't look like an IP address or host name.";
constexpr const char* kBadPort = "The port must be a number between 1 and 65535.";

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Dotted decimal, four parts of 0 to 255 without leading zeros.
bool isIPv4Text(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 4) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// The RFC 4291 text forms: eight groups of up to four hex digits, one "::"
// for a run of zero groups, optionally dotted decimal for the last 32 bits.
bool isIPv6Text(std::string_view s) {
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && isHexDigit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      if (!isIPv4Text(s.substr(start))) return false;
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':' || groups >= 8) return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

bool isIPText(std::string_view s) {
  return s.find(':') == std::string_view::npos ? isIPv4Text(s) : isIPv6Text(s);
}

// Splits "name:port" (exactly one colon) or "[address]:port"; false when the
// text has neither form. Either part may be empty.
bool splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  constexpr auto npos = std::string_view::npos;
  std::size_t colon = hp.rfind(':');
  if (colon == npos) return false;
  std::size_t noOpen = 0, noClose = 0;  // where stray brackets start to count
  if (hp[0] == '[') {
    std::size_t end = hp.find(']');
    // The closing bracket must come right before the last colon.
    if (end == npos || end + 1 != colon) return false;
    host = hp.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != npos) return false;
  }
  if (hp.find('[', noOpen) != npos || hp.find(']', noClose) != npos) return false;
  port = hp.substr(colon + 1);
  return true;
}

// A decimal port number from 1 to 65535 (leading zeros allowed).
bool parsePort(std::string_view s, int& out) {
  if (s.empty()) return false;
  long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
    if (v > 65535) return false;
  }
  if (v < 1) return false;
  out = static_cast<int>(v);
  return true;
}

bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '.' || c == ':' || c == '+' || c == ',';
}

// One path component of name characters, not "." or "..".
bool isPlainComponent(std::string_view s) {
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), isNameChar);
}

}  // namespace

bool isSerialDeviceName(std::string_view d) {
  if (startsWithNoCase(d, "com") && d.size() >= 4 && d.size() <= 6) {
    std::string_view n = d.substr(3);
    if (n[0] == '0' || !std::all_of(n.begin(), n.end(), isDigit)) return false;
    int v = 0;
    for (char c : n) v = v * 10 + (c - '0');
    return v >= 1 && v <= 256;
  }
  auto under = [&](std::string_view folder) {
    return d.size() > folder.size() && d.substr(0, folder.size()) == folder &&
           isPlainComponent(d.substr(folder.size()));
  };
  if (d.substr(0, 8) == "/dev/tty") return d.size() > 8 && isPlainComponent(d.substr(5));
  if (d.substr(0, 9) == "/dev/pts/")
    return d.size() > 9 && d.size() < 16 &&
           std::all_of(d.begin() + 9, d.end(), isDigit);
  return under("/dev/serial/by-id/") || under("/dev/serial/by-path/");
}

Config defaultConfig() {
  Config c;
  c.Protocol = "tcp";
  c.Port = kDefaultNmeaPort;
  return c;
}

std::string Config::cleanAddress() {
  // Accept what a browser's address bar shows: a scheme, a port, a path.
  if (startsWithNoCase(Host, "http:")) {
    Host.erase(0, 5);
    Host.erase(0, std::min(Host.find_first_not_of('/'), Host.size()));
  }
  if (auto cut = Host.find_first_of("/?#"); cut != std::string::npos) Host.erase(cut);

  std::string_view h, p;
  if (splitHostPort(Host, h, p)) {
    int port = 0;
    if (!parsePort(p, port)) return kBadPort;
    Port = port;  // a port typed into the address wins over the port field
    Host = std::string(h);
  } else if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    Host = Host.substr(1, Host.size() - 2);
  }

  if (Host.find(':') != std::string::npos) {
    // An IPv6 address, perhaps with a zone ("fe80::1%eth0"); the zone stays.
    std::string_view addr = std::string_view(Host).substr(0, Host.find('%'));
    if (!isIPText(addr)) return kBadHost;
  }
  return {};
}

std::string Config::Validate() {
  Protocol = toLower(trimSpace(Protocol));
  Host = std::string(trimSpace(Host));
  Token = std::string(trimSpace(Token));

  if (Protocol == "tcp") {
    Token.clear();
    if (startsWithNoCase(Host, "https:")) return kBadHost;
    if (std::string m = cleanAddress(); !m.empty()) return m;
  } else if (Protocol == "udp") {
    Token.clear();
    // A plain IPv4 address or name, or nothing: no scheme, no port.
    if (Host.find(':') != std::string::npos) return kBadHost;
  } else if (Protocol == "signalk") {
    if (startsWithNoCase(Host, "https:"))
      return "Only http is supported, not https. Use the Signal K server's plain http address and "
             "port (usually 3000).";
    if (std::string m = cleanAddress(); !m.empty()) return m;
    if (Token.size() > 4096) return "That access token is too long.";
    for (unsigned char c : Token)
      if (c < 0x21 || c > 0x7E)
        return "The access token contains a space or an unusual character. Copy it again.";
    if (Host.empty()) return "Enter the Signal K server address.";
  } else if (Protocol == "serial") {
    // The network members keep a sound value for a later switch back.
    Host.clear();
    Token.clear();
    if (Port < 1 || Port > 65535) Port = kDefaultNmeaPort;
    Device = std::string(trimSpace(Device));
    // The Windows device path of a COM port is the port itself.
    if (Device.size() > 4 && Device.substr(0, 4) == "\\\\.\\") Device.erase(0, 4);
    if (Device.empty()) return "Choose the serial port of the GPS.";
    if (!isSerialDeviceName(Device))
      return "That doesn't look like a serial port. Choose one from the list, for example COM3 or "
             "/dev/ttyUSB0.";
    if (startsWithNoCase(Device, "com")) Device = "COM" + Device.substr(3);
    if (Baud != 0 && std::find(std::begin(kSerialBauds), std::end(kSerialBauds), Baud) == std::end(kSerialBauds))
      return "Choose a baud rate from the list, or Automatic.";
    return {};
  } else {
    return "Choose a GPS source.";
  }
  // The serial members only belong to the serial input.
  Device.clear();
  Baud = 0;

  if (Port < 1 || Port > 65535) return kBadPort;
  // A control character (a NUL, a line feed, an escape) is never part of a
  // name: the system's lookup would stop at a NUL and connect elsewhere.
  // White space that only cutting off a scheme or a path brought to an end
  // (an em space before the "/") would be trimmed when the file is read
  // back, so that the saved host differs from the one accepted: refused too.
  if (Host.size() > 253 || Host.find_first_of(" \t/\\@?#") != std::string::npos || hasControl(Host) ||
      trimSpace(Host).size() != Host.size())
    return kBadHost;
  if (Protocol == "tcp" && Host.empty()) return "Enter the NMEA device's IP address.";
  return {};
}

std::string Config::ValidateBackup() {
  if (!Backup) return {};
  Config b = *Backup;
  b.Backup.reset();
  if (std::string m = b.Validate(); !m.empty()) return "Backup GPS: " + m;
  const bool sameKind = b.Protocol == Protocol;
  bool same = false;
  if (sameKind && (Protocol == "tcp" || Protocol == "signalk" || Protocol == "udp"))
    same = equalFold(b.Host, Host) && b.Port == Port;
  else if (sameKind && Protocol == "serial")
    same = b.Device == Device && b.Baud == Baud;
  if (same) return "The backup GPS is the same input as the main one. Choose another device for the backup.";
  if (sameKind && Protocol == "udp" && b.Port == Port)
    return "The main input and the backup GPS would both listen on UDP port " + std::to_string(Port) +
           ". Choose another port for one of them.";
  if (sameKind && Protocol == "serial" && b.Device == Device)
    return "The main input and the backup GPS would both use the serial port " + Device +
           ". Choose another port for the backup.";
  Backup = std::make_shared<const Config>(std::move(b));
  return {};
}

std::string inputName(const Config& c) {
  if (c.Protocol == "serial") return c.Device;
  if (c.Protocol == "udp") return "UDP port " + std::to_string(c.Port);
  // An IPv6 address in brackets, so that its port stands apart.
  const bool v6 = c.Host.find(':') != std::string::npos;
  return (v6 ? "[" + c.Host + "]" : c.Host) + ":" + std::to_string(c.Port);
}

bool sameSignalKServer(const Config& a, const Config& b) {
  return a.Protocol == "signalk" && b.Protocol == "signalk" && equalFold(a.Host, b.Host) && a.Port == b.Port;
}

Config withoutTokens(Config c) {
  c.Token.clear();
  if (c.Backup && !c.Backup->Token.empty()) {
    Config b = *c.Backup;
    b.Token.clear();
    c.Backup = std::make_shared<const Config>(std::move(b));
  }
  return c;
}

namespace {

enum class netErrKind { none, refused, notFound, timedOut, unreachable };

netErrKind kindFromText(std::string_view text) {
  std::string t = toLower(text);
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  if (has("refused")) return netErrKind::refused;
  if (has("no such host") || has("lookup")) return netErrKind::notFound;
  if (has("timed out") || has("timeout") || has("deadline")) return netErrKind::timedOut;
  if (has("unreachable") || has("no route")) return netErrKind::unreachable;
  return netErrKind::none;
}

// The error's kind from its value: the texts differ between platforms and
// languages (Windows words its socket errors in the user's language).
netErrKind kindFromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  using boost::system::errc::errc_t;
  if (ec == ae::connection_refused || ec == errc_t::connection_refused) return netErrKind::refused;
  // The resolver's errors (on Windows these are WSA codes of the system
  // category, so compare values rather than categories).
  if (ec == ae::host_not_found || ec == ae::host_not_found_try_again || ec == ae::no_data || ec == ae::no_recovery)
    return netErrKind::notFound;
  if (ec == ae::timed_out || ec == errc_t::timed_out) return netErrKind::timedOut;
  if (ec == ae::network_unreachable || ec == ae::host_unreachable ||
      ec == errc_t::network_unreachable || ec == errc_t::host_unreachable)
    return netErrKind::unreachable;
  return netErrKind::none;
}

std::string netMessage(netErrKind k, std::string_view address, std::string_view text) {
  std::string a(address);
  switch (k) {
    case netErrKind::refused:
      return a +
             " refused the connection. Check the port number, and that the NMEA device's network "
             "output is enabled.";
    case netErrKind::notFound:
      return "Can't find " + a + ". Check the address for typing mistakes.";
    case netErrKind::timedOut:
      return "No answer from " + a +
             ". Check the IP address, and that this computer is on the same network as the NMEA "
             "device.";
    case netErrKind::unreachable:
      return "This computer can't reach " + a +
             ". Check the IP address and your Wi-Fi/Ethernet connection.";
    case netErrKind::none:
      break;
  }
  return std::string(text);
}

}  // namespace

std::string friendlyNetErr(std::string_view errorText, std::string_view address) {
  return netMessage(kindFromText(errorText), address, errorText);
}

std::string friendlyNetErr(const boost::system::error_code& ec, std::string_view address) {
  std::string text = ec.message();
  netErrKind k = kindFromCode(ec);
  if (k == netErrKind::none) k = kindFromText(text);
  return netMessage(k, address, text);
}

std::vector<std::string> localIPsFrom(const std::vector<netInterface>& ifaces) {
  std::vector<std::string> sorted, linkLocal;
  for (const netInterface& ni : ifaces) {
    if (!ni.up || ni.loopback) continue;
    for (const auto& a : ni.addrs) {
      const std::uint8_t* v4 = nullptr;
      if (a.size() == 4) {
        v4 = a.data();
      } else if (a.size() == 16 && std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                 a[10] == 0xff && a[11] == 0xff) {
        v4 = a.data() + 12;  // IPv4-mapped IPv6 (::ffff:a.b.c.d)
      }
      if (!v4) continue;
      std::string text = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
                         std::to_string(v4[2]) + "." + std::to_string(v4[3]);
      (v4[0] == 169 && v4[1] == 254 ? linkLocal : sorted).push_back(std::move(text));
    }
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.insert(sorted.end(), linkLocal.begin(), linkLocal.end());
  return sorted;
}

std::vector<std::string> localIPs() {
  bool ok = false;
  std::vector<netInterface> ifaces = platform::listInterfaces(ok);
  if (!ok) return {};
  return localIPsFrom(ifaces);
}

}  // namespace zelvar
