// Diagnostics screen (comes later).
screens.diag = { onLatency: function () {} };
