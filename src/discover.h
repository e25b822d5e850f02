#pragma once
// Finding the devices on the boat network: the Signal K servers and NMEA
// streams that announce themselves over multicast DNS, and the NMEA senders
// that broadcast or send UDP to the well-known ports. Implemented by the
// discover module.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cancel.h"
#include "config.h"
#include "json.h"
#include "timebase.h"

namespace zelvar {

// One device found.
struct Candidate {
  std::string kind;   // "signalk", "nmea-udp" or "nmea-tcp"
  std::string name;   // to show: the announced instance name, or the UDP port
  std::string host;   // IPv4 address
  int port = 0;
  std::string seen;   // what was seen, ready to show
  std::optional<bool> gps;  // a GPS position was heard; empty when not known
  std::int64_t foundMs = 0;  // from the start of the search to when it was complete
  std::string server, version;        // Signal K only: from its "/signalk"
  std::vector<std::string> sentences;  // NMEA over UDP only: the types heard
  double rate = 0;                     // NMEA over UDP only: lines a second
  Config settings;    // what a save of this device takes
};

// The UDP ports that NMEA gateways send to most often.
inline constexpr int kDiscoverPorts[] = {10110, 2000, 10101, 2002};
// How long a search listens: the answer, with the end of its tasks, comes
// within 3 s of the request.
inline constexpr Duration kDiscoverWindow = 2900ms;

struct DiscoverOptions {
  Duration window = kDiscoverWindow;
  // A UDP port the running input holds: not listened on (0: none).
  int heldPort = 0;
  // The IPv4 addresses of the interfaces to ask over multicast DNS; when
  // empty, those of every interface that is up, not loopback and can
  // multicast.
  std::vector<std::string> interfaces;
};

// Listens for `window` (less when tok ends first) and answers what was found,
// in the order found. Sends nothing but the multicast DNS queries (one with
// the unicast-response bit, a plain one a second later) and one GET of
// "/signalk" per Signal K server announced. Never throws.
boost::asio::awaitable<std::vector<Candidate>> discoverDevices(CancelPtr tok, DiscoverOptions opt);

// The candidates with a GPS position first, then those not known, then those
// without; each group in the order found.
void orderCandidates(std::vector<Candidate>& list);

// Fills in what was heard from an NMEA sender: its sentence types, its
// lines a second (to one decimal), whether a GPS position was among them,
// and "seen" ready to show: "GGA, RMC · 3.0 lines/s · GPS position".
void setHeard(Candidate& c, std::vector<std::string> types, double linesPerSecond, bool gps);

// The candidate as a JSON object (members in the order of Candidate, the
// Signal K and UDP ones only for their kinds).
void writeCandidateJSON(JsonWriter& w, const Candidate& c);

// The IPv4 addresses of the interfaces that are up, not loopback and can
// multicast.
std::vector<std::string> multicastInterfaces();

}  // namespace zelvar
