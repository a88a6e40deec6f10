"use strict";
// Loading the peer's packages must not generate RSA keys larger than 2048
// bits: each such key costs a second or more of CPU in every peer process
// that a test starts, which on a small machine adds up over a suite. Exits 0
// when every key that loading generates (awaited to the end) is small enough.
const { subtle } = require("node:crypto");

const largest = 2048;
const generated = [];
const generateKey = subtle.generateKey.bind(subtle);
subtle.generateKey = (algorithm, ...rest) => {
  const promise = generateKey(algorithm, ...rest);
  generated.push({ bits: algorithm.modulusLength, promise });
  return promise;
};

require("node-opcua-certificate-manager");
require("node-opcua-client");
require("node-opcua-types");

(async () => {
  await Promise.allSettled(generated.map((key) => key.promise));
  const large = generated.filter((key) => key.bits > largest).map((key) => key.bits);
  if (large.length > 0) {
    console.error(`loading the peer's packages generated RSA keys of ${large.join(", ")} bits`);
    process.exit(1);
  }
  console.log(`loading the peer's packages generated ${generated.length} RSA key(s), none above ${largest} bits`);
})();
