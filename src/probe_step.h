#pragma once
// The result records of a connection test, shared by the NMEA test (probe
// module) and the Signal K test (signalk module).

#include <string>
#include <utility>
#include <vector>

namespace zelvar {

// One step of a test.
struct Step {
  std::string ID;      // "reach", "data" or "gps"
  std::string Title;   // the step's title for the page
  std::string Status;  // "ok", "fail" or "skipped"
  std::string Msg;     // message for the user; empty for a skipped step
};

// The result of a test and the body of a successful "/api/test" reply.
struct ProbeResult {
  bool OK = false;          // every step is "ok"
  std::vector<Step> Steps;  // reach, data, gps
};

// What a test returns: the ok flag and the three steps.
using ProbeOutcome = std::pair<bool, std::vector<Step>>;

// The three steps of a test, each "skipped" with an empty message.
inline std::vector<Step> initialSteps(std::string reachTitle, std::string dataTitle) {
  return {Step{"reach", std::move(reachTitle), "skipped", ""},
          Step{"data", std::move(dataTitle), "skipped", ""},
          Step{"gps", "Find a GPS position", "skipped", ""}};
}

}  // namespace zelvar
