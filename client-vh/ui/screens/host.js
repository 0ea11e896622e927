// Streaming-host screen (comes later).
screens.host = { refresh: function () {}, onHost: function () {} };
