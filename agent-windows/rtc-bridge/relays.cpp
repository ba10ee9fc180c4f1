// placeholder until the phone side lands
