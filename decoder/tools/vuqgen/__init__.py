# Decoder table generator package (instruction grammar -> tables, decode graph, actions).
