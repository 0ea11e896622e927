// Sound screen (comes later).
screens.sonido = {};
