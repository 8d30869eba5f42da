#!/usr/bin/env python3
"""Writes the help and intro screens (torvel1*.ans, torvel2*.ans) as ANSI in
code page 437. Run it from anywhere after changing a text; the screens are
kept in the repository, so the build does not need Python."""

import os

ESC = "\x1b["
FRAME = ESC + "1;36m"
HEAD = ESC + "0;36m"
KEY = ESC + "1;33m"
TEXT = ESC + "0;37m"
WIDTH = 78  # visible columns; the 80th would make some terminals wrap

# The same texts as the chat's tables, which the unit tests compare with.
DIRECT = [
    ("1", " : Hi Maedels ;-) "), ("2", " : was geht ab ?"), ("3", " : c u l8er..."),
    ("G", " grinst wie Auto"), ("g", " : grins"), ("Y", " : THAT'S IT"),
    ("y", " : genau !"), ("R", " hält sich die Wampe vor lachen"),
    ("r", " kippt vom Stuhl und haut sich den Kopf an vor Lachen"),
]
MACROS = {
    "de": [
        ("1", " : Sado Maso Schuppen ;-)"), ("2", " : Mumpfle und die wilden Wuppels"),
        ("3", " : BIIIIIEEEEEERRRRR !!!"), ("4", " : grooowwwwwlllll"), ("5", " : KREISCH"),
        ("N", " : Obernase !!"), ("n", " : Nase !!"), ("R", " : A RUH ISCH, sagradi !!!"),
        ("r", " : Ruhe !!!"), ("T", " : Dudu-Box, was sonst ? ;-)"), ("t", " [Team Vo]"),
    ],
    "en": [
        ("1", " : Sado Maso Schuppen ;-)"), ("2", " : Mumpfle and the wild Wuppels"),
        ("3", " : BIIIIIEEEEEERRRRR !!!"), ("4", " : grooowwwwwlllll"), ("5", " : KREISCH"),
        ("N", " : wanna have fun ? "), ("n", " : Nose !!"), ("R", " : A RUH ISCH, sagradi !!!"),
        ("r", " : Shut down !!!"), ("T", " : Dudu-BBS, what else ? ;-)"), ("t", " [Team Vo]"),
    ],
}

WORDS = {
    "de": {
        "title": " Dudu-CHAT \u00b7 Hilfe ",
        "intro": [
            "Einfach tippen: die anderen sehen jede Taste sofort. Esc verl\u00e4sst den Chat.",
            "Befehle: erst #, dann eine Taste. Gro\u00df/klein ist egal, au\u00dfer bei Makros.",
        ],
        "commands": [
            ("#! ", "Chat verlassen"), ("#I ", "Infos zum Chat"), ("#T ", "Onlinezeit, Restzeit"),
            ("#+ ", "Private Nachricht"), ("#S ", "Wer ist im Chat?"), ("#C ", "Sysop rufen"),
            ("#? #H ", "Diese Hilfe"), ("#W ", "Wer ist online?"), ("#D ", "Deine Node-Werte"),
        ],
        "direct": " Makros: # und Taste \u2500 die anderen sehen *** Name Text *** ",
        "menu": " Makro-Men\u00fc: #K, dann Taste ",
    },
    "en": {
        "title": " TORVEL-CHAT \u00b7 Help ",
        "intro": [
            "Just type: the others see every key at once. Escape leaves the chat.",
            "Commands: first #, then one key. Case does not matter, except for macros.",
        ],
        "commands": [
            ("#! ", "Leave the chat"), ("#I ", "Chat info"), ("#T ", "Time online, time left"),
            ("#+ ", "Private message"), ("#S ", "Who is in the chat"), ("#C ", "Page the sysop"),
            ("#? #H ", "This help"), ("#W ", "Who is online"), ("#D ", "Your node values"),
        ],
        "direct": " Macros: # and key \u2500 the others see *** Name text *** ",
        "menu": " Macro menu: #K, then a key ",
    },
}

INTRO = {
    "de": [
        "Willkommen im Dudu-CHAT!",
        "Einfach lostippen \u2500 die anderen sehen jede Taste, sobald sie gedr\u00fcckt ist,",
        "jede Line in ihrer eigenen Farbe.",
        "# und ? zeigt alle Befehle und Makros, Esc bringt dich zur\u00fcck zur Box.",
    ],
    "en": [
        "Welcome to TORVEL-CHAT!",
        "Just start typing \u2500 the others see every key as soon as it is pressed,",
        "each line in its own colour.",
        "# and ? shows all commands and macros, Escape takes you back to the BBS.",
    ],
}


def visible(line):
    out, i = "", 0
    while i < len(line):
        if line.startswith(ESC, i):
            i = line.index("m", i) + 1
        else:
            out += line[i]
            i += 1
    return out


def rule(title="", char="\u2500", colour=HEAD):
    left = 3
    return colour + char * left + title + char * (WIDTH - left - len(title)) + TEXT


def pad(text, columns):
    return text + " " * (columns - len(text))


def columns(cells, width):
    """Cells of (key, text); each padded to `width` visible columns but the last."""
    line = " "
    for n, (key, text) in enumerate(cells):
        cell = KEY + key + TEXT + text
        line += cell if n == len(cells) - 1 else cell + " " * (width - len(key) - len(text))
    return line


def help_screen(lang):
    w = WORDS[lang]
    lines = [rule(w["title"], "\u2550", FRAME)]
    lines += [" " + TEXT + t for t in w["intro"]]
    commands = w["commands"]
    for row in range(0, len(commands), 3):
        lines.append(columns(commands[row:row + 3], 26))
    lines.append(rule(w["direct"]))
    d = [("#" + k, t.rstrip()) for k, t in DIRECT]
    lines.append(columns(d[0:3], 26))
    lines.append(columns(d[3:6], 26))
    lines.append(columns(d[6:8], 26))
    lines.append(columns(d[8:9], 26))
    lines.append(rule(w["menu"]))
    m = [(k, t.rstrip()) for k, t in MACROS[lang]]
    for row in range(0, len(m), 2):
        lines.append(columns(m[row:row + 2], 39))
    lines.append(FRAME + "\u2550" * WIDTH + TEXT)
    return lines


def intro_screen(lang):
    text = INTRO[lang]
    lines = [FRAME + "\u2554" + "\u2550" * (WIDTH - 2) + "\u2557"]
    for n, t in enumerate(text):
        colour = KEY if n == 0 else TEXT
        lines.append(FRAME + "\u2551 " + colour + pad(t, WIDTH - 4) + FRAME + " \u2551")
    lines.append(FRAME + "\u255a" + "\u2550" * (WIDTH - 2) + "\u255d" + TEXT)
    return lines


def write(name, lines):
    for line in lines:
        assert len(visible(line)) <= WIDTH, (name, visible(line))
    data = ("\n".join(lines) + "\n").encode("cp437")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), "wb") as f:
        f.write(data)


write("torvel1.ans", help_screen("de"))
write("torvel1e.ans", help_screen("en"))
write("torvel2.ans", intro_screen("de"))
write("torvel2e.ans", intro_screen("en"))
