#pragma once
// The operating system's side of the serial input: the name a port opens
// under, claiming a port for this program alone, what an open error means,
// and the list of ports present.

#include <boost/asio/serial_port.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace zelvar::platform {

// The path to open for a port name: "\\.\COM12" for "COM12" on Windows (so
// that ports above COM9 open), the name itself elsewhere.
std::string serialOpenPath(std::string_view device);

// Makes an open port this program's alone; busy (device_or_resource_busy)
// when another program holds it already.
boost::system::error_code claimSerialPort(boost::asio::serial_port& port);

// Drops what the port has received but nobody has read yet (bytes that
// arrived at the previous speed).
void flushSerialInput(boost::asio::serial_port& port);

enum class serialErr { other, notThere, inUse, denied };
// What an error of opening or reading a port means for the user.
serialErr classifySerialError(const boost::system::error_code& ec);

struct serialPortInfo {
  std::string device;       // the name to choose: "COM3", "/dev/ttyUSB0"
  std::string description;  // the device's own name where the system gives one
};
// The serial ports present, sorted by name: on Linux the /dev/serial/by-id
// links (described by their own name) and /dev/ttyUSB*, /dev/ttyACM* (with
// the by-id name that points at them); on Windows the COM ports of the
// registry's SERIALCOMM list, by number. devRoot replaces "/dev" for tests
// (Linux only).
std::vector<serialPortInfo> listSerialPorts(const std::string& devRoot = "/dev");

}  // namespace zelvar::platform
