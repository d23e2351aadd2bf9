'use strict'
// The testbed's second MQTT broker: Aedes on the listeners that a JSON file describes, set up as
// testbed/brokers.py sets up mosquitto (the same TLS settings, access list and user names), with its
// sessions, retained messages and wills in memory only.
//
//   node broker.js CONFIG.json      (logs to stdout; SIGTERM or SIGKILL ends it)
//
// CONFIG: {"host": "127.0.0.1", "listeners": [{"port": 1883, "devices": true}, ...],
//          "tls": null | {"ca", "cert", "key": file paths, "requireCertificate": bool,
//                         "minVersion": "TLSv1.2", "ciphers": "..."},
//          "acl": null | ["pattern write sr/%u/#", ...], "identityAsUsername": bool}
// The access list and the certificate's name as user name apply to the listeners marked "devices";
// the others (the service's servers) are unrestricted.
const fs = require('fs')
const net = require('net')
const tls = require('tls')
const aedes = require('aedes')
const write = require('aedes/lib/write')

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))

function log (text) {
  const now = new Date()
  process.stdout.write(now.toISOString().slice(11, 19) + ': ' + text + '\n')
}

// The access list as [{access, levels}]: access "read", "write" or "readwrite", and the pattern's levels,
// where %c and %u stand for the client id and the user name.
const acl = (config.acl || []).map(line => {
  const [keyword, access, pattern] = line.split(' ')
  if (keyword !== 'pattern' || !['read', 'write', 'readwrite'].includes(access) || !pattern) {
    throw new Error('unusable access list line: ' + line)
  }
  return { access, levels: pattern.split('/') }
})

// Whether every topic that `filter` matches is also matched by `pattern` (both split into levels). A topic
// name is a filter without wildcards, so this also tells whether a pattern matches a topic.
function covers (pattern, filter) {
  for (let i = 0; ; i++) {
    const p = pattern[i]
    const f = filter[i]
    if (p === '#') return true
    if (p === undefined || f === undefined) return p === f
    if (f === '#' || (f === '+' && p !== '+') || (p !== '+' && p !== f)) return false
  }
}

// A name that could widen a pattern (a level separator or a wildcard in it) matches nothing, as with
// mosquitto.
function substitute (level, client) {
  const names = { '%c': client.id, '%u': client.velmoUser }
  if (!(level in names)) return level
  const name = names[level]
  return typeof name === 'string' && name !== '' && !/[/+#]/.test(name) ? name : null
}

function permitted (client, access, topic) {
  if (!client || !client.conn.velmoDevices || !config.acl) return true
  const filter = topic.split('/')
  return acl.some(entry => {
    if (entry.access !== 'readwrite' && entry.access !== access) return false
    const levels = entry.levels.map(level => substitute(level, client))
    return !levels.includes(null) && covers(levels, filter)
  })
}

function userName (client, username) {
  if (!client.conn.velmoDevices || !config.identityAsUsername) return username
  const certificate = client.conn.getPeerCertificate()
  return certificate && certificate.subject ? certificate.subject.CN : undefined
}

const broker = aedes({
  // MQTT 3.1.1 sets no limit on the client id; mosquitto sets none either.
  maxClientsIdLength: 65535,

  authenticate (client, username, password, callback) {
    client.velmoUser = userName(client, username)
    // A will the client may not publish is refused with the connection, as mosquitto refuses it.
    const will = client._will
    if (will && !permitted(client, 'write', will.topic)) {
      log(`Denied will of ${client.id} on '${will.topic}': connection refused.`)
      const err = new Error('not authorized')
      err.returnCode = 5
      return callback(err, false)
    }
    callback(null, true)
  },

  // MQTT 3.1.1 has no refusal of a publication: as mosquitto does, the broker acknowledges it, drops it
  // and closes the connection.
  authorizePublish (client, packet, callback) {
    if (packet.topic.startsWith('$SYS/')) return callback(new Error('$SYS topics are reserved'))
    if (permitted(client, 'write', packet.topic)) return callback(null)
    log(`Denied PUBLISH from ${client.id} on '${packet.topic}' (q${packet.qos}, r${packet.retain ? 1 : 0}).`)
    const denied = new Error('publication denied by the access list')
    const ack = { 1: 'puback', 2: 'pubrec' }[packet.qos]
    if (!ack) return callback(denied)
    write(client, { cmd: ack, messageId: packet.messageId }, () => callback(denied))
  },

  authorizeSubscribe (client, sub, callback) {
    if (permitted(client, 'read', sub.topic)) return callback(null, sub)
    log(`Denied SUBSCRIBE from ${client.id} to '${sub.topic}'.`)
    callback(null, null)
  },

  // A message reaches a device only where the access list lets it read the topic.
  authorizeForward (client, packet) {
    return permitted(client, 'read', packet.topic) ? packet : null
  }
})

broker.on('client', client => log(`New client connected as ${client.id} (user ${client.velmoUser}).`))
broker.on('clientDisconnect', client => log(`Client ${client.id} disconnected.`))
broker.on('clientError', (client, err) => log(`Client ${client.id} error: ${err.message}`))
broker.on('connectionError', (client, err) => log(`Connection error: ${err.message}`))
broker.on('subscribe', (subs, client) => {
  log(`Received SUBSCRIBE from ${client.id}: ` + subs.map(sub => `${sub.topic} (QoS ${sub.qos})`).join(', '))
})
broker.on('publish', (packet, client) => {
  if (client) log(`Received PUBLISH from ${client.id} (q${packet.qos}, r${packet.retain ? 1 : 0}, '${packet.topic}', ${packet.payload.length} bytes)`)
})

function serve (listener) {
  const handle = conn => {
    conn.velmoDevices = Boolean(listener.devices)
    conn.setNoDelay(true)
    broker.handle(conn)
  }
  let server
  if (config.tls) {
    const t = config.tls
    server = tls.createServer({
      ca: fs.readFileSync(t.ca),
      cert: fs.readFileSync(t.cert),
      key: fs.readFileSync(t.key),
      requestCert: t.requireCertificate,
      rejectUnauthorized: t.requireCertificate,
      minVersion: t.minVersion,
      ciphers: t.ciphers
    }, handle)
    server.on('tlsClientError', err => log(`TLS handshake failed: ${err.message}`))
  } else {
    server = net.createServer(handle)
  }
  server.listen(listener.port, config.host, () => log(`Opening listener on ${config.host}:${listener.port}.`))
  server.on('error', err => {
    log(`Listener on port ${listener.port}: ${err.message}`)
    process.exit(1)
  })
}

config.listeners.forEach(serve)
