// SPDX-License-Identifier: MIT
// zorv in - the messages of a bus, filtered by message type, action,
// source or device type: msg.topic is the action, msg.payload the body,
// msg.zorv the header. The second output has the refused datagrams.
'use strict';
const { toMsg, fail, matches } = require('./common');

module.exports = function (RED) {
  function ZorvInNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    const busNode = RED.nodes.getNode(config.bus);
    if (!busNode) {
      node.status({ fill: 'red', shape: 'ring', text: 'no bus' });
      return;
    }
    let bus;
    try {
      bus = busNode.bus();
    } catch (err) {
      fail(node, err);
      return;
    }
    const onMessage = (m) => {
      if (
        matches(config.msgType, m.msgType) &&
        matches(config.action, m.action) &&
        matches(config.source, m.source) &&
        matches(config.devType, m.devType)
      )
        node.send([toMsg(m), null]);
    };
    const onRefused = (r) => {
      node.send([null, { topic: 'refused', payload: r }]);
    };
    bus.on('message', onMessage);
    bus.on('refused', onRefused);
    node.status({ fill: 'green', shape: 'dot', text: `${busNode.group}:${busNode.port}` });
    node.on('close', function () {
      bus.off('message', onMessage);
      bus.off('refused', onRefused);
    });
  }
  RED.nodes.registerType('zorv in', ZorvInNode);
};
