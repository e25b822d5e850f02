#include "platform/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include <array>
#include <cstring>
#include <vector>

namespace zelvar::platform {

namespace {

// Frees the credentials and the context on every way out.
struct schannelHandles {
  CredHandle cred{};
  CtxtHandle ctx{};
  bool haveCred = false;
  bool haveCtx = false;
  ~schannelHandles() {
    if (haveCtx) DeleteSecurityContext(&ctx);
    if (haveCred) FreeCredentialsHandle(&cred);
  }
};

// A handshake message is a few kilobytes; a peer that sends more without
// finishing is not one we wait for.
constexpr std::size_t kMaxPending = 64 * 1024;

}  // namespace

boost::asio::awaitable<bool> tlsHandshake(boost::asio::ip::tcp::socket& sock,
                                          std::string serverName) {
  namespace asio = boost::asio;
  try {
    schannelHandles h;
    SCHANNEL_CRED sc{};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    // We only ask whether the port speaks TLS: any certificate will do, and
    // no client certificate is offered.
    sc.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    TimeStamp expiry;
    char package[] = UNISP_NAME_A;
    if (AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr,
                                  nullptr, &h.cred, &expiry) != SEC_E_OK)
      co_return false;
    h.haveCred = true;

    const DWORD want = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    std::vector<char> pending;  // received bytes not yet taken by Schannel
    std::array<char, 16 * 1024> chunk;
    SEC_CHAR* target = serverName.empty() ? nullptr : serverName.data();

    for (;;) {
      SecBuffer inBufs[2];
      inBufs[0].BufferType = SECBUFFER_TOKEN;
      inBufs[0].pvBuffer = pending.data();
      inBufs[0].cbBuffer = static_cast<unsigned long>(pending.size());
      inBufs[1].BufferType = SECBUFFER_EMPTY;
      inBufs[1].pvBuffer = nullptr;
      inBufs[1].cbBuffer = 0;
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};

      SecBuffer outBuf;
      outBuf.BufferType = SECBUFFER_TOKEN;
      outBuf.pvBuffer = nullptr;
      outBuf.cbBuffer = 0;
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};

      ULONG got = 0;
      SECURITY_STATUS st = InitializeSecurityContextA(
          &h.cred, h.haveCtx ? &h.ctx : nullptr, target, want, 0, 0, h.haveCtx ? &inDesc : nullptr, 0,
          &h.ctx, &outDesc, &got, &expiry);
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS)
        h.haveCtx = true;

      if (outBuf.pvBuffer && outBuf.cbBuffer > 0) {
        std::vector<char> out(static_cast<char*>(outBuf.pvBuffer),
                              static_cast<char*>(outBuf.pvBuffer) + outBuf.cbBuffer);
        FreeContextBuffer(outBuf.pvBuffer);
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      } else if (outBuf.pvBuffer) {
        FreeContextBuffer(outBuf.pvBuffer);
      }

      // The server answered as TLS: done, or it asks for a client
      // certificate, which also tells that the port speaks TLS.
      if (st == SEC_E_OK || st == SEC_I_INCOMPLETE_CREDENTIALS) co_return true;
      if (st == SEC_I_CONTINUE_NEEDED) {
        // Keep what Schannel did not take (the start of the next message).
        if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 &&
            inBufs[1].cbBuffer <= pending.size()) {
          std::vector<char> rest(pending.end() - inBufs[1].cbBuffer, pending.end());
          pending.swap(rest);
        } else {
          pending.clear();
        }
        if (!pending.empty()) continue;
      } else if (st != SEC_E_INCOMPLETE_MESSAGE) {
        co_return false;
      }
      if (pending.size() >= kMaxPending) co_return false;
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      pending.insert(pending.end(), chunk.data(), chunk.data() + n);
    }
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace zelvar::platform
