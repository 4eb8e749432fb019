// SPDX-License-Identifier: MIT
// zorv device - a device on the bus: it announces itself when the flow
// starts, answers the standard requests (description, ciphers, bus
// configuration, is-alive) as the library does, and says goodbye when the
// flow stops. Every other message that concerns it comes out
// (msg.topic the action, msg.payload the body, msg.zorv the header). A
// message sent in that still holds msg.zorv of a request is the reply to
// it; any other is sent as msg.msgType (notify) with msg.topic as action.
'use strict';
const { toMsg, fail, deviceOptions } = require('./common');

module.exports = function (RED) {
  const zorv = require('zorv');

  function ZorvDeviceNode(config) {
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
      bus.serve(device);
    } catch (err) {
      fail(node, err);
      return;
    }
    node.status({ fill: 'green', shape: 'dot', text: `${device.devType} ${device.addr.slice(-8)}` });
    device.on('message', (m) => node.send(toMsg(m)));

    node.on('input', function (msg, send, done) {
      const request = msg.zorv;
      try {
        if (request && request.msgType === 'request' && typeof request.source === 'string') {
          const action = typeof msg.topic === 'string' && msg.topic ? msg.topic : request.action;
          bus.send(device, 'reply', action, msg.payload, [request.source]);
        } else {
          if (typeof msg.topic !== 'string' || msg.topic === '') {
            done(new Error('no action: set msg.topic'));
            return;
          }
          bus.send(device, msg.msgType || 'notify', msg.topic, msg.payload, msg.targets);
        }
        done();
      } catch (err) {
        node.status({ fill: 'red', shape: 'ring', text: err.codeName || 'error' });
        done(err);
      }
    });

    node.on('close', function () {
      if (!bus.closed) {
        try {
          bus.unserve(device);
        } catch (err) {
          node.warn(`no goodbye: ${err.message}`);
        }
      }
    });
  }
  RED.nodes.registerType('zorv device', ZorvDeviceNode);
};
