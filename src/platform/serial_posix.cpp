#include "platform/serial.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace zelvar::platform {

std::string serialOpenPath(std::string_view device) { return std::string(device); }

boost::system::error_code claimSerialPort(boost::asio::serial_port& port) {
  int fd = port.native_handle();
  // A lock on the open file is what other serial programs check; TIOCEXCL
  // also keeps out later opens by programs that do not (except the
  // administrator's).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return boost::system::errc::make_error_code(boost::system::errc::device_or_resource_busy);
    // A file system without locks is no reason to refuse the port.
  }
  (void)::ioctl(fd, TIOCEXCL);
  return {};
}

void flushSerialInput(boost::asio::serial_port& port) { (void)::tcflush(port.native_handle(), TCIFLUSH); }

serialErr classifySerialError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
    return serialErr::other;
  switch (ec.value()) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
      return serialErr::notThere;
    case EBUSY:
      return serialErr::inUse;
    case EACCES:
    case EPERM:
      return serialErr::denied;
    default:
      return serialErr::other;
  }
}

std::vector<serialPortInfo> listSerialPorts(const std::string& devRoot) {
  std::map<std::string, std::string> found;  // device -> description
  std::error_code ec;
  // The stable names under /dev/serial/by-id are links to the ttyUSB/ttyACM
  // devices and describe the adapter ("usb-u-blox_AG_GNSS_receiver-if00").
  std::map<std::string, std::string> described;  // target -> by-id name
  for (const auto& e : fs::directory_iterator(devRoot + "/serial/by-id", ec)) {
    std::error_code rec;
    fs::path target = fs::canonical(e.path(), rec);
    std::string name = e.path().filename().string();
    if (rec) continue;
    described[target.string()] = name;
    found[e.path().string()] = name;
  }
  for (const auto& e : fs::directory_iterator(devRoot, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0) continue;
    std::error_code rec;
    auto d = described.find(fs::canonical(e.path(), rec).string());
    found[e.path().string()] = d != described.end() ? d->second : std::string();
  }
  std::vector<serialPortInfo> out;
  for (auto& [dev, desc] : found) out.push_back({dev, desc});
  return out;
}

}  // namespace zelvar::platform
