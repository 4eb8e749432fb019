// SPDX-License-Identifier: MIT
// zorv-bus - the configuration node of a bus: group, port, interface and
// key. The key is a credential (never in an exported flow), or the path of
// a key file. Every node of the bus shares one joined bus, made on first
// use and left when the flow stops, with the goodbye of its devices.
'use strict';
module.exports = function (RED) {
  const zorv = require('zorv');

  function ZorvBusNode(config) {
    RED.nodes.createNode(this, config);
    const node = this;
    node.group = config.group || zorv.DEFAULT_GROUP;
    node.port = Number(config.port) || zorv.DEFAULT_PORT;
    node.iface = config.iface || '';
    node.hops = config.hops === undefined || config.hops === '' ? 1 : Number(config.hops);
    node.keyFile = config.keyFile || '';
    let bus = null;

    // The joined bus; throws the library's error when the join fails.
    node.bus = function () {
      if (bus && !bus.closed) return bus;
      const options = { group: node.group, port: node.port, hops: node.hops };
      if (node.iface) options.interface = node.iface;
      if (node.keyFile) options.keyFile = node.keyFile;
      const key = node.credentials && node.credentials.key;
      if (key) options.key = key.trim();
      bus = zorv.Bus.join(options);
      return bus;
    };

    node.on('close', function (done) {
      if (bus) bus.close();
      bus = null;
      done();
    });
  }

  RED.nodes.registerType('zorv-bus', ZorvBusNode, {
    credentials: { key: { type: 'password' } },
  });
};
