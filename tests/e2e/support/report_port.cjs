// Loaded ahead of a server that cannot say which port it was given: once a server of it listens,
// its port goes to stderr, so a test can start it on port 0 and read the port the system chose.
const net = require("node:net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  this.once("listening", () => process.stderr.write(`report-port: listening on ${this.address().port}\n`));
  return listen.apply(this, args);
};
