# libFuzzer targets of the media common module's service units.
