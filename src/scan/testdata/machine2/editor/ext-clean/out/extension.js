exports.activate = function () { return 1; };
