#pragma once
// The Signal K client, navigation reader and polling input.
//
// The client talks plain HTTP to a Signal K server's REST interface: one
// request per connection, no redirects followed, no proxy, 4 s per request,
// bodies cut at 4 MiB. Every way a request can fail becomes one skError with
// a reason code and a sentence for the user. The reader turns the vessel's
// navigation object into a Fix of the type "SignalK" (talker id empty) and the
// heading records "SKtrue" and "SKmag", trusting a value only as far as its
// timestamp shows it to be alive.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cancel.h"
#include "config.h"
#include "heading.h"
#include "nmea.h"
#include "state.h"
#include "timebase.h"

// <windows.h>, which Asio includes there, defines near as an empty macro (a
// relic of 16-bit pointers); skLeaf has an operation of that name.
#ifdef near
#undef near
#endif

namespace zelvar {

// ---------------------------------------------------------------- client

// A Signal K failure: a reason code ("disconnected", "not_signalk",
// "access_denied", "server_error") and a message for the user. A plain error
// (not one of the client's) has an empty code.
struct skError {
  std::string code;
  std::string msg;
  const std::string& Error() const { return msg; }
  friend bool operator==(const skError&, const skError&) = default;
};

// The port speaks https.
extern const skError errHTTPS;
// Something answers, but not a Signal K server over plain HTTP.
extern const skError errNotSignalK;
// The plain error "no navigation data": the server answered as a Signal K
// server but has no navigation data yet. Callers compare against this value.
extern const skError errNoNavData;

inline bool isNoNavData(const std::optional<skError>& e) { return e && *e == errNoNavData; }

// How long one request may take, body included, and how much body is read.
inline constexpr Duration kSkRequestTimeout = 4s;
inline constexpr std::size_t kSkBodyLimit = 4u << 20;
// Response headers beyond this are not read (the answer is then not HTTP).
inline constexpr std::size_t kSkHeaderLimit = 64u << 10;
// How long the TLS probe of a port may take.
inline constexpr Duration kSkTLSTimeout = 2s;

// "host:port", or "[host]:port" when host contains a colon (IPv6).
std::string skAddress(std::string_view host, int port);

// The request URL for the settings and path: "http://" + the display address
// with every "%" written "%25" + path. Empty when the host cannot be part of
// a URL (not an IP address or host name) or the port is out of range.
std::optional<std::string> skURL(const Config& cfg, std::string_view path);

// One answer of skGet. body and status on success; status also with errors
// that come from an answer (3xx, 400, 401, 403, 5xx), 0 when none arrived.
struct skAnswer {
  std::string body;
  int status = 0;
  std::optional<skError> err;
};

// GET path from the server of cfg with "Accept: application/json" and, when
// a token is set, "Authorization: Bearer <token>". Bound to tok and to a 4-s
// deadline. Never throws; nothing is retried.
boost::asio::awaitable<skAnswer> skGet(CancelPtr tok, Config cfg, std::string path);

struct skDiscovery {
  std::string desc;  // server id and version, e.g. "signalk-server-node 2.23.0"
  std::string id, version;  // the two parts of desc, each sanitised
  std::optional<skError> err;
};

// Asks "/signalk" whether the server is a Signal K server.
boost::asio::awaitable<skDiscovery> skDiscover(CancelPtr tok, Config cfg);
// The judgment of a "/signalk" answer (status and body).
skDiscovery parseDiscovery(int status, std::string_view body);

// A network failure in the user's words, with the Signal K wording; code
// "disconnected".
skError skNetError(const boost::system::error_code& ec, std::string_view address);

// Whether a TLS client handshake with the display address succeeds within
// 2 s (bounded by tok too). Any certificate is accepted; nothing is sent after
// the handshake.
boost::asio::awaitable<bool> speaksTLS(CancelPtr tok, std::string address);

// The error for a 3xx answer with the Location header location (empty when
// there is none) to the request requestURL, for the configured host.
skError redirectError(std::string_view location, std::string_view requestURL,
                      std::string_view host);

// The port written in url's host part, or "80" for http, "443" for https and
// empty text for other schemes.
std::string portOf(std::string_view url);

// A 400 page that a web server sends to plain HTTP on an https port.
bool mentionsHTTPSPort(std::string_view body);

// ---------------------------------------------------------------- reader

// One Signal K value: {"value": ..., "timestamp": ..., "$source": ...}.
struct skLeaf {
  std::optional<nlohmann::json> Value;  // as sent; empty when missing
  std::string Timestamp;
  std::string Source;

  // Value as a finite number.
  std::optional<double> number() const;
  // Timestamp as an RFC 3339 date-time.
  std::optional<UtcTime> time() const;
  // Both times parse and differ by at most limit seconds.
  bool near(const skLeaf& other, double limit) const;
};

// A leaf from a JSON value (member names matched without regard to case);
// empty when it is not a leaf object.
skLeaf skLeafFrom(const nlohmann::json* j);
// The same, moving the value out of j instead of copying it.
skLeaf skLeafTake(nlohmann::json* j);

// RFC 3339 date-time: fractional seconds of up to nine digits optional, "Z"
// or a numeric offset. Times more than 2^62 ns from 1970 (before
// 1823-11-12T00:06:23Z, after 2116-02-20T23:53:37Z) are refused, so that the
// difference of any two parsed times fits the clock.
std::optional<UtcTime> parseRFC3339(std::string_view s);

// factor * value rounded to 2 decimals; absent outside [low, high].
std::optional<double> scaled(std::optional<double> value, double factor, double low, double high);

// The kind and quality number of a GNSS method text.
struct skMethod {
  FixKind kind;
  int q;
};
std::optional<skMethod> skMethodOf(std::string_view text);

// One decoded navigation answer.
struct skNav {
  bool havePos = false;  // a "position" leaf whose value decoded (object or null)
  Fix fix;
  skLeaf trueLeaf;    // "headingTrue"
  skLeaf magLeaf;     // "headingMagnetic"
  skLeaf variLeaf;    // "magneticVariation"
  skLeaf methodLeaf;  // "gnss"."methodQuality"
  FixKind mode = fixNone;  // the kind methodLeaf names; fixGPS when it names none
};

struct skNavResult {
  skNav nav;
  std::optional<skError> err;
};

// Decodes a navigation answer; fails (code "server_error") only when the
// body is not a JSON object (or nests deeper than kJsonMaxDepth). Reading
// stops early, with that error, once cancel (when given) is cancelled.
skNavResult parseNavigation(std::string_view body, const Cancel* cancel = nullptr);

// One poll: the navigation data, or errNoNavData when the server answers as
// Signal K without it, or the client's error. The record is empty on error.
boost::asio::awaitable<skNavResult> skFetch(CancelPtr tok, Config cfg);

// The heading memory of a reader: a heading is stored only when its
// timestamp changed since the previous answer.
struct skHeadings {
  std::map<std::string, std::string, std::less<>> seen;  // type -> last Timestamp
  skLeaf lastVari;  // the last usable "magneticVariation"

  // Feeds one record into hdg (the caller holds the State's lock).
  void accept(headingState& hdg, const Instant& now, const skNav& rec);

 private:
  bool sameSource(const skLeaf& leaf, const skNav& rec, FixKind kind) const;
  void takeHeading(headingState& hdg, const Instant& now, const skNav& rec,
                   std::string_view type, const skLeaf& leaf, bool isTrue);
};

// Feeds navigation records into one State. A position whose timestamp has
// not changed since the reader began counts as stale.
class skReader {
 public:
  explicit skReader(State& s) : state(s) {}
  void accept(const Instant& now, const skNav& rec);
  // Forgets the earlier answers (first position time, its movement, headings).
  void restart();

  State& state;
  std::string firstClock;
  bool clockMoved = false;
  skHeadings hd;
};

}  // namespace zelvar
