// Timers: time base, update and compare events, flags, lines and PWM outputs.
