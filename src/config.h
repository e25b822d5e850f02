#pragma once
// The settings record, its validation and normalisation, the settings file,
// and two helpers that the inputs and the status reply share: friendlyNetErr
// and localIPs.

#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json.h"
#include "platform/netif.h"  // netInterface

namespace zelvar {

struct Config {
  std::string Protocol;  // "tcp", "udp", "signalk" or "serial"
  std::string Host;
  int Port = 0;
  std::string Token;     // Signal K access token; never leaves the program
  std::string Device;    // serial port: "COM3", "/dev/ttyUSB0", ...
  int Baud = 0;          // serial speed; 0 finds it automatically
  // The backup GPS: a second input in the same form (its own Backup is
  // always null), or null when none is saved. Shared between copies and never
  // changed in place.
  std::shared_ptr<const Config> Backup;

  // Checks and normalises the record in place; empty when valid, otherwise a
  // message to show the user as it stands. The backup is not looked at.
  std::string Validate();
  // Checks and normalises the backup (after Validate of this record): the
  // main rules with "Backup GPS: " before their message, then the rules
  // between the two inputs. Empty when fine or when there is no backup.
  std::string ValidateBackup();
  // The address clean-up of Validate for "tcp" and "signalk".
  std::string cleanAddress();
};

// The serial speeds a user can choose, in the order automatic baud tries
// them.
inline constexpr int kSerialBauds[] = {4800, 38400, 9600, 19200, 57600, 115200};

// True for a serial port name the program opens: "COMn" (1 to 256), or
// /dev/tty*, /dev/pts/N, /dev/serial/by-id/* and /dev/serial/by-path/*
// without any path tricks.
bool isSerialDeviceName(std::string_view device);

// The short name of an input for messages: the serial device, "host:port"
// for TCP and Signal K, "UDP port N" for UDP.
std::string inputName(const Config& c);

// The record as it may be shown: without its token and its backup's token.
Config withoutTokens(Config c);
// Both name the same Signal K server (host without regard to case, and
// port): the one test of whether a stored token may go with a form.
bool sameSignalKServer(const Config& a, const Config& b);

// Protocol "tcp", empty host, port 10110, no token, no device, automatic baud.
Config defaultConfig();

// Writes the record as a JSON object: "protocol", "host", "port", then
// "token" only when it is not empty, then "device" and "baud" only for the
// serial input, then "backup" (the same form) when there is one.
void writeConfigJSON(JsonWriter& w, const Config& c);
// Reads the members of a settings object into c: each member is optional,
// and false when one has the wrong type. "backup" is not read here.
bool readConfigMembers(const nlohmann::json& obj, Config& c);
// Reads the "backup" member of a settings object: absent or null leaves
// backup null; otherwise an object read with readConfigMembers, its
// "clear_token" into clearToken. False when it has the wrong type.
bool readBackupMember(const nlohmann::json& obj, std::shared_ptr<const Config>& backup, bool& clearToken);
// The settings file's text for the record: the object above with two-space
// indentation and no line feed after the closing brace.
std::string configFileText(const Config& c);

// A settings file longer than this (1 MiB, a thousand times the longest real
// one) is treated as unreadable and never read.
inline constexpr std::size_t kConfigFileLimit = 1u << 20;

// The name beside the settings file under which a save keeps a settings
// file that could not be read: path + this.
inline constexpr const char* kUnreadableSuffix = ".unreadable";

class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}
  // The saved settings and true, or the default settings and false when the
  // file is missing, unreadable or invalid. Never writes the file. problem,
  // when given, receives what is wrong with a file that is there but cannot
  // be used, as a message for the user (empty for a good or a missing file).
  // A backup that cannot be used is left out, never the main input with it:
  // backupProblem, when given, then receives why (else empty).
  std::pair<Config, bool> Load(std::string* problem = nullptr, std::string* backupProblem = nullptr);
  // Writes the record atomically (temporary file, then rename); empty on
  // success, otherwise the operating system's error text. A settings file
  // that is there but cannot be used is first renamed to path +
  // kUnreadableSuffix (replacing an older one), so that a save never
  // destroys what the user may want back; kept, when given, tells whether
  // that happened.
  std::string Save(const Config& c, bool* kept = nullptr);
  const std::string& path() const { return path_; }
  // The folder that holds the file ("." when the path names none).
  std::string folder() const;

 private:
  std::mutex mu_;
  std::string path_;
};

// The store for "config.json" in folder, or when folder is empty in the
// folder "Zelvar GPS bridge" of the user's settings folder (of the current
// folder when that cannot be determined). Creates nothing on disk.
std::unique_ptr<ConfigStore> newConfigStore(const std::string& folder);

// A network error in plain English for the user, with the address named.
std::string friendlyNetErr(const boost::system::error_code& ec, std::string_view address);
// The same from an error's text alone (the text rules).
std::string friendlyNetErr(std::string_view errorText, std::string_view address);

// This computer's IPv4 addresses of active interfaces, sorted, link-local
// last.
std::vector<std::string> localIPs();
// The same from a given list of interfaces.
std::vector<std::string> localIPsFrom(const std::vector<netInterface>& ifaces);

}  // namespace zelvar
