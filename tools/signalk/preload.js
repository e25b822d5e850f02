'use strict'
// Loaded into the Signal K server with "node -r" by tools/signalk-test-server.
//
// The server has no bind-address setting, so every TCP listener it opens is
// moved onto 127.0.0.1 here, or onto ZELVAR_SIGNALK_BIND when the launcher
// sets it (only on the test network). If its HTTP port cannot be bound the process
// ends with exit code 98 (the server itself would only log the error and run
// on without listening), and the launcher tries another port.
const net = require('net')

const BIND = process.env.ZELVAR_SIGNALK_BIND || '127.0.0.1'
const HTTP_PORT = Number(process.env.ZELVAR_SIGNALK_PORT)
const originalListen = net.Server.prototype.listen

// Returns the port that the listen() arguments ask for (undefined for pipes
// and handles) and rewrites them in place to bind BIND only.
function onBindAddress (args) {
  const first = args[0]
  if (typeof first === 'number' || (typeof first === 'string' && /^\d+$/.test(first))) {
    // listen(port[, host][, backlog][, callback])
    const second = args[1]
    if (args.length > 1 && (second == null || typeof second === 'string')) args[1] = BIND
    else args.splice(1, 0, BIND)
    return Number(first)
  }
  if (first && typeof first === 'object' &&
      !['fd', 'path', 'handle', '_handle'].some((k) => k in first)) {
    // listen(options[, callback])
    args[0] = { ...first, host: BIND }
    return Number(first.port || 0)
  }
  return undefined
}

net.Server.prototype.listen = function (...args) {
  const port = onBindAddress(args)
  if (HTTP_PORT && port === HTTP_PORT) {
    this.once('error', (err) => {
      console.error(`signalk-test-server: cannot listen on ${BIND}:${HTTP_PORT}: ${err.message}`)
      process.exit(98)
    })
  }
  return originalListen.apply(this, args)
}
