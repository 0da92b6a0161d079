// Preloaded into Node peers (NODE_OPTIONS=--require): every server listens on 127.0.0.1 alone.
const net = require('node:net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) { const options = typeof port === 'object' && port !== null ? port : { port: Number(port) }; return listen.call(this, { ...options, host: '127.0.0.1' }, ...rest.filter((arg) => typeof arg === 'function')); };
