#include "platform/serial.h"

#include <windows.h>

#include <algorithm>
#include <map>

namespace zelvar::platform {

std::string serialOpenPath(std::string_view device) { return "\\\\.\\" + std::string(device); }

boost::system::error_code claimSerialPort(boost::asio::serial_port&) {
  // Windows opens a COM port for one program only: a second open fails.
  return {};
}

void flushSerialInput(boost::asio::serial_port& port) { (void)::PurgeComm(port.native_handle(), PURGE_RXCLEAR); }

serialErr classifySerialError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return serialErr::other;
  switch (ec.value()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_UNIT:
    case ERROR_GEN_FAILURE:  // a read ends so when the adapter is unplugged
    case ERROR_BAD_COMMAND:
      return serialErr::notThere;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return serialErr::inUse;
    default:
      return serialErr::other;
  }
}

namespace {
std::string narrow(const wchar_t* w, int n) {
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(std::max(len, 0)), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  return s;
}
}  // namespace

std::vector<serialPortInfo> listSerialPorts(const std::string&) {
  // HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: one value per port present, the
  // driver's device object as the name ("\Device\VCP0") and the port as the
  // data ("COM3").
  std::map<int, serialPortInfo> found;
  HKEY key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    wchar_t data[64];
    DWORD nameLen = 256, dataLen = sizeof data, type = 0;
    LONG r = ::RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataLen);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    int dataChars = static_cast<int>(dataLen / sizeof(wchar_t));
    while (dataChars > 0 && data[dataChars - 1] == L'\0') --dataChars;
    std::string port = narrow(data, dataChars);
    if (port.size() < 4 || port.compare(0, 3, "COM") != 0) continue;
    int num = std::atoi(port.c_str() + 3);
    std::string device = narrow(name, static_cast<int>(nameLen));
    // "\Device\Serial0" is the built-in port, "\Device\VCP0" and the like
    // are USB adapters; the last part is the driver's own name.
    std::string desc = device.substr(device.rfind('\\') == std::string::npos ? 0 : device.rfind('\\') + 1);
    found[num] = serialPortInfo{port, desc};
  }
  ::RegCloseKey(key);
  std::vector<serialPortInfo> out;
  for (auto& [n, p] : found) out.push_back(std::move(p));
  return out;
}

}  // namespace zelvar::platform
