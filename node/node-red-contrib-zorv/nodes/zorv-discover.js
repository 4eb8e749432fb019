// SPDX-License-Identifier: MIT
// zorv discover - on each input message, asks the bus who is there and
// sends the devices found, with their descriptions, as msg.payload.
'use strict';
const { fail } = require('./common');

module.exports = function (RED) {
  function ZorvDiscoverNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const busNode = RED.nodes.getNode(config.bus);
    if (!busNode) {
      node.status({ fill: 'red', shape: 'ring', text: 'no bus' });
      return;
    }
    const seconds = Number(config.timeout) > 0 ? Number(config.timeout) : 2;
    const devTypes = (config.devTypes || '')
      .split(',')
      .map((s) => s.trim())
      .filter(Boolean);
    const expect = Number(config.expect) > 0 ? Number(config.expect) : undefined;

    node.on('input', function (msg, send, done) {
      let bus;
      try {
        bus = busNode.bus();
      } catch (err) {
        fail(node, err, msg);
        done();
        return;
      }
      node.status({ fill: 'blue', shape: 'ring', text: 'asking' });
      const options = { timeout: Math.round(seconds * 1000), expect };
      if (devTypes.length > 0) options.devTypes = devTypes;
      bus.discover(options).then(
        (found) => {
          node.status({ fill: 'green', shape: 'dot', text: `${found.length} found` });
          msg.payload = found;
          send(msg);
          done();
        },
        (err) => {
          node.status({ fill: 'red', shape: 'ring', text: err.codeName || 'error' });
          done(err);
        }
      );
    });
  }
  RED.nodes.registerType('zorv discover', ZorvDiscoverNode);
};
