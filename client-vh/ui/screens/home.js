// Home screen: connection chain and controller tester (the screen itself comes later).
screens.inicio = {
  paintEmpty: function () {},
  resetDrawing: function () {},
  paintChain: function () {},
  endSession: function () {},
  onMeta: function () {},
  onStatus: function () {},
  onDevices: function () {},
  onPad: function () {},
  onHaptic: function () {},
  onAction: function () {}
};
