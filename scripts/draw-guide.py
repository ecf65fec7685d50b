#!/usr/bin/env python3
"""Draws the six pictures of the Cherry Studio guide (frontend/guide/cherry-N-light.svg
and cherry-N-dark.svg) in the window's own colours. The pictures carry no words, so
one set serves every language: each shows the app's window in outline with the one
control to click ringed in the accent colour and a pointer on it.

Run it again after changing a picture: python3 scripts/draw-guide.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'frontend', 'guide')

THEMES = {
    'light': dict(bg='#f4f4f6', card='#ffffff', card2='#f9f9fb', pill='#f1f1f4', line='#e3e3e8', fg='#1c1c21',
                  muted='#b9b9c2', accent='#4f46e5', soft='#eeedfd', accentFg='#ffffff', cherry='#e0525f',
                  shade='#1c1c21'),
    'dark': dict(bg='#1a1a1e', card='#232327', card2='#1f1f23', pill='#2d2d33', line='#333339', fg='#ededf1',
                 muted='#56565f', accent='#a5b4fc', soft='#2b2c47', accentFg='#14142a', cherry='#f07f89',
                 shade='#000000'),
}

W, H = 320, 200


def text_lines(c, x, y, widths, gap=9, h=4):
    return ''.join(f'<rect x="{x}" y="{y + i * gap}" width="{w}" height="{h}" rx="2" fill="{c["muted"]}"/>'
                   for i, w in enumerate(widths))


def frame(c, body, sidebar_active=None):
    """The app window: title bar with its three buttons, a narrow icon sidebar, the body."""
    side = ''
    for i in range(5):
        y = 38 + i * 24
        on = sidebar_active == i
        side += (f'<rect x="12" y="{y}" width="20" height="20" rx="6" fill="{c["soft"] if on else c["pill"]}"/>'
                 f'<rect x="18" y="{y + 6}" width="8" height="8" rx="2" fill="{c["accent"] if on else c["muted"]}"/>')
    return (
        f'<rect width="{W}" height="{H}" rx="14" fill="{c["bg"]}"/>'
        f'<rect x="6" y="6" width="{W - 12}" height="{H - 12}" rx="10" fill="{c["card"]}" stroke="{c["line"]}"/>'
        f'<circle cx="18" cy="18" r="3" fill="#ff5f57"/><circle cx="28" cy="18" r="3" fill="#febc2e"/>'
        f'<circle cx="38" cy="18" r="3" fill="#28c840"/>'
        f'<line x1="6.5" y1="28" x2="{W - 6.5}" y2="28" stroke="{c["line"]}"/>'
        f'<line x1="44" y1="28" x2="44" y2="{H - 6.5}" stroke="{c["line"]}"/>'
        f'{side}{body}'
    )


def ring(c, x, y, w, h, r=7):
    return (f'<rect x="{x - 3}" y="{y - 3}" width="{w + 6}" height="{h + 6}" rx="{r + 3}" fill="none" '
            f'stroke="{c["accent"]}" stroke-width="2"/>')


def pointer(c, x, y):
    return (f'<path d="M{x} {y}l0 15 4-4 3.2 6.4 2.6-1.3-3.2-6.3 5.7-.3z" fill="{c["fg"]}" '
            f'stroke="{c["card"]}" stroke-width="1.4" stroke-linejoin="round"/>')


def button(c, x, y, w, primary):
    fill = c['accent'] if primary else c['pill']
    ink = c['accentFg'] if primary else c['muted']
    return (f'<rect x="{x}" y="{y}" width="{w}" height="16" rx="6" fill="{fill}"/>'
            f'<rect x="{x + 8}" y="{y + 6}" width="{w - 16}" height="4" rx="2" fill="{ink}" opacity=".85"/>')


def dim(c):
    return f'<rect x="6" y="6" width="{W - 12}" height="{H - 12}" rx="10" fill="{c["shade"]}" opacity=".28"/>'


def step1(c):
    # Welcome screen: the quiet "later" button.
    body = (f'<circle cx="182" cy="72" r="16" fill="{c["cherry"]}"/>'
            f'<path d="M176 70a6 6 0 0 1 12 0" stroke="{c["card"]}" stroke-width="2.4" fill="none" stroke-linecap="round"/>'
            + text_lines(c, 132, 100, [100], h=6) + text_lines(c, 146, 114, [72])
            + button(c, 130, 134, 48, False) + button(c, 186, 134, 48, True))
    return frame(c, body) + ring(c, 130, 134, 48, 16) + pointer(c, 164, 144)


def step2(c):
    # The import dialog: its primary "add" button.
    back = text_lines(c, 60, 44, [120, 180, 150, 90, 160, 110, 170])
    dlg = (f'<rect x="92" y="46" width="176" height="118" rx="12" fill="{c["card"]}" stroke="{c["line"]}"/>'
           + text_lines(c, 108, 62, [70], h=6)
           + f'<rect x="108" y="80" width="144" height="14" rx="5" fill="{c["card2"]}" stroke="{c["line"]}"/>'
           + f'<rect x="108" y="102" width="144" height="14" rx="5" fill="{c["card2"]}" stroke="{c["line"]}"/>'
           + button(c, 148, 136, 48, False) + button(c, 204, 136, 48, True))
    return frame(c, back + dim(c) + dlg) + ring(c, 204, 136, 48, 16) + pointer(c, 236, 146)


def step3(c):
    # The provider's settings: the button that fetches its models.
    providers = ''.join(
        f'<rect x="52" y="{40 + i * 22}" width="70" height="16" rx="5" fill="{c["soft"] if i == 0 else c["pill"]}"/>'
        f'<rect x="58" y="{46 + i * 22}" width="{40 + (i * 7) % 20}" height="4" rx="2" fill="{c["accent"] if i == 0 else c["muted"]}"/>'
        for i in range(5))
    panel = (text_lines(c, 136, 42, [80], h=6)
             + f'<rect x="136" y="60" width="160" height="14" rx="5" fill="{c["card2"]}" stroke="{c["line"]}"/>'
             + f'<rect x="136" y="82" width="160" height="14" rx="5" fill="{c["card2"]}" stroke="{c["line"]}"/>'
             + text_lines(c, 136, 110, [50], h=5)
             + text_lines(c, 136, 126, [130, 110, 120], gap=12))
    return frame(c, providers + panel + button(c, 248, 106, 48, True)) + ring(c, 248, 106, 48, 16) + pointer(c, 280, 116)


def step4(c):
    # The model list: the button that adds every model.
    dlg = (f'<rect x="84" y="40" width="192" height="130" rx="12" fill="{c["card"]}" stroke="{c["line"]}"/>'
           + text_lines(c, 100, 54, [64], h=6)
           + ''.join(f'<rect x="100" y="{76 + i * 18}" width="160" height="12" rx="4" fill="{c["card2"]}"/>'
                     f'<rect x="106" y="{80 + i * 18}" width="{60 + (i * 23) % 50}" height="4" rx="2" fill="{c["muted"]}"/>'
                     f'<circle cx="252" cy="{82 + i * 18}" r="4" fill="{c["pill"]}" stroke="{c["muted"]}"/>' for i in range(4))
           + f'<rect x="228" y="50" width="32" height="14" rx="5" fill="{c["accent"]}"/>'
           + f'<path d="M244 53.5v7M240.5 57h7" stroke="{c["accentFg"]}" stroke-width="1.8" stroke-linecap="round"/>')
    back = text_lines(c, 60, 44, [120, 180, 150, 90, 160, 110])
    return frame(c, back + dim(c) + dlg) + ring(c, 228, 50, 32, 14) + pointer(c, 250, 60)


def step5(c):
    # The sidebar: the paintings page.
    body = text_lines(c, 60, 44, [150, 200, 120, 180, 90, 160, 140], gap=14)
    brush = (f'<path d="M20 {38 + 3 * 24 + 13}l6-6 2 2-6 6z" fill="{c["accent"]}"/>')
    return frame(c, body, sidebar_active=3) + brush + ring(c, 12, 38 + 3 * 24, 20, 20, 6) + pointer(c, 26, 38 + 3 * 24 + 12)


def step6(c):
    # The paintings page: a picture and the prompt with its send button.
    pic = (f'<rect x="120" y="40" width="120" height="90" rx="10" fill="{c["soft"]}"/>'
           f'<path d="M128 122l30-30 22 22 14-14 38 22" fill="none" stroke="{c["accent"]}" stroke-width="2.4" stroke-linejoin="round"/>'
           f'<circle cx="214" cy="60" r="7" fill="{c["cherry"]}"/>'
           + ''.join(f'<rect x="52" y="{40 + i * 22}" width="56" height="16" rx="5" fill="{c["soft"] if i == 0 else c["pill"]}"/>' for i in range(4)))
    prompt = (f'<rect x="60" y="146" width="236" height="28" rx="8" fill="{c["card2"]}" stroke="{c["line"]}"/>'
              + text_lines(c, 70, 158, [120])
              + f'<circle cx="282" cy="160" r="9" fill="{c["accent"]}"/>'
              + f'<path d="M282 164.5v-9M278 159l4-4 4 4" stroke="{c["accentFg"]}" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"/>')
    return frame(c, pic + prompt) + ring(c, 273, 151, 18, 18, 9) + pointer(c, 284, 164)


STEPS = [step1, step2, step3, step4, step5, step6]


def main():
    os.makedirs(OUT, exist_ok=True)
    for n, draw in enumerate(STEPS, 1):
        for name, c in THEMES.items():
            svg = (f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {W} {H}" width="{W}" height="{H}" '
                   f'role="img">{draw(c)}</svg>\n')
            with open(os.path.join(OUT, f'cherry-{n}-{name}.svg'), 'w') as f:
                f.write(svg)


if __name__ == '__main__':
    main()
