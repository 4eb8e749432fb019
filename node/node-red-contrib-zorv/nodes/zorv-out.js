// SPDX-License-Identifier: MIT
// zorv out - sends msg.payload as the body of a message from a device:
// the action is the node's or msg.topic, the message type the node's or
// msg.msgType, the targets msg.targets (none: every device).
'use strict';
const { fail, deviceOptions } = require('./common');

module.exports = function (RED) {
  const zorv = require('zorv');

  function ZorvOutNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const busNode = RED.nodes.getNode(config.bus);
    if (!busNode) {
      node.status({ fill: 'red', shape: 'ring', text: 'no bus' });
      return;
    }
    let bus;
    let device;
    try {
      bus = busNode.bus();
      device = new zorv.Device(deviceOptions(config));
    } catch (err) {
      fail(node, err);
      return;
    }
    node.status({ fill: 'green', shape: 'dot', text: device.devType });
    node.on('input', function (msg, send, done) {
      const action = config.action || msg.topic;
      const msgType = msg.msgType || config.msgType || 'notify';
      if (typeof action !== 'string' || action === '') {
        done(new Error('no action: set one on the node or in msg.topic'));
        return;
      }
      try {
        bus.send(device, msgType, action, msg.payload, msg.targets);
        node.status({ fill: 'green', shape: 'dot', text: `${msgType} ${action}` });
        done();
      } catch (err) {
        node.status({ fill: 'red', shape: 'ring', text: err.codeName || 'error' });
        done(err);
      }
    });
  }
  RED.nodes.registerType('zorv out', ZorvOutNode);
};
