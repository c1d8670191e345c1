// Harmless test sample standing in for a worm payload file; it does nothing.
module.exports = {};
