// placeholder until the keyboard core lands
