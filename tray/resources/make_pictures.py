#!/usr/bin/env python3
"""Draws every picture of the tray program as SVG and renders it to PNG with rsvg-convert.

Run from anywhere: python3 tray/resources/make_pictures.py
The PNGs are committed; the build embeds them (see embed_resources.cmake). Needs librsvg2-bin and,
for the Chinese texts, fonts-noto-cjk.

File names give the resource names: png/<name>.png is type "PNG", name "<NAME>_PNG";
note_wnd/<name>.png is type "NOTE_WND", name "<NAME>".
"""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# One palette for everything.
INK = "#1f2a44"       # raven dark blue
BLUE = "#2f5d9e"      # product blue
SKY = "#dbe6f5"       # light background
GREEN = "#2e9e52"     # OK
RED = "#d23c3c"       # error
AMBER = "#e39a1c"     # pending
GREY = "#7d8796"      # not signed in
WHITE = "#ffffff"
PAPER = "#fbf7e9"     # note paper

FONT_EN = "DejaVu Sans"
FONT_ZH = "Noto Sans CJK SC"


def render(svg, path, width, height):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", suffix=".svg", delete=False) as f:
        f.write(svg)
        name = f.name
    try:
        subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), "-o", path, name], check=True)
    finally:
        os.unlink(name)


def svg(width, height, body, view=None):
    vb = view or f"0 0 {width} {height}"
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="{vb}" shape-rendering="geometricPrecision">{body}</svg>')


# ---- logo and state icons, drawn on a 16 unit grid so that 16 px is pixel-aligned ----

def quill(color):
    # A feather leaning to the right, with its shaft.
    return (f'<path d="M12.5 2.5 C8 3.5 5 7 4.5 11.5 L6 10 C7.5 10.5 10 9.5 11 8 L9 8 '
            f'C11 7 12.5 5 12.5 2.5 Z" fill="{color}"/>'
            f'<path d="M3 13.5 L9.5 6" stroke="{color}" stroke-width="1" stroke-linecap="round"/>')


def logo():
    return (f'<rect x="0.5" y="0.5" width="15" height="15" rx="3.5" fill="{BLUE}" stroke="{INK}" stroke-width="1"/>'
            + quill(WHITE))


def badge(color, glyph):
    return (f'<rect x="0.5" y="0.5" width="15" height="15" rx="3.5" fill="{color}" stroke="{INK}" '
            f'stroke-width="1"/>' + glyph)


GLYPH_OK = f'<path d="M4 8.5 L7 11.5 L12 5" fill="none" stroke="{WHITE}" stroke-width="2" stroke-linecap="square"/>'
GLYPH_ERROR = (f'<rect x="7" y="3" width="2" height="6" fill="{WHITE}"/>'
               f'<rect x="7" y="11" width="2" height="2" fill="{WHITE}"/>')
GLYPH_NOLOGIN = (f'<circle cx="8" cy="6" r="2.5" fill="{WHITE}"/>'
                 f'<path d="M3.5 13 C4 10 6 9 8 9 C10 9 12 10 12.5 13 Z" fill="{WHITE}"/>')
GLYPH_PENDING = (f'<circle cx="8" cy="8" r="4.5" fill="none" stroke="{WHITE}" stroke-width="1.5"/>'
                 f'<path d="M8 5 L8 8 L10 9.5" fill="none" stroke="{WHITE}" stroke-width="1.5"/>')


def connecting_frame(i):
    # A blue badge with two arrows turning: each frame a fifth of a half turn further.
    angle = i * 36
    arrows = (f'<g transform="rotate({angle} 8 8)">'
              f'<path d="M8 3.5 A4.5 4.5 0 0 1 12.5 8" fill="none" stroke="{WHITE}" stroke-width="1.6"/>'
              f'<path d="M8 12.5 A4.5 4.5 0 0 1 3.5 8" fill="none" stroke="{WHITE}" stroke-width="1.6"/>'
              f'<path d="M12.5 10.5 L14 7 L11 7 Z" fill="{WHITE}"/>'
              f'<path d="M3.5 5.5 L2 9 L5 9 Z" fill="{WHITE}"/></g>')
    return badge(BLUE, arrows)


def check_mark(ok):
    if ok:
        return svg(16, 16, f'<circle cx="8" cy="8" r="7.5" fill="{GREEN}"/>' + GLYPH_OK, "0 0 16 16")
    return svg(16, 16, f'<circle cx="8" cy="8" r="7.5" fill="{RED}"/>'
               f'<path d="M5 5 L11 11 M11 5 L5 11" stroke="{WHITE}" stroke-width="2"/>', "0 0 16 16")


def icons():
    out = os.path.join(HERE, "png")
    for size in (16, 32):
        render(svg(size, size, logo(), "0 0 16 16"), f"{out}/logo_{size}.png", size, size)
        for name, color, glyph in (("ok", GREEN, GLYPH_OK), ("error", RED, GLYPH_ERROR),
                                   ("nologin", GREY, GLYPH_NOLOGIN), ("pending", AMBER, GLYPH_PENDING)):
            render(svg(size, size, badge(color, glyph), "0 0 16 16"), f"{out}/state_{name}_{size}.png", size, size)
        frames = "".join(f'<g transform="translate({16 * i} 0)">{connecting_frame(i)}</g>' for i in range(5))
        render(svg(size * 5, size, frames, "0 0 80 16"), f"{out}/state_connecting_{size}.png", size * 5, size)
    render(check_mark(False), f"{out}/user_pass_error.png", 13, 13)
    render(check_mark(True), f"{out}/user_pass_ok.png", 13, 13)
    # Icons of the installed program (hicolor theme).
    for size in (48, 128):
        render(svg(size, size, logo(), "0 0 16 16"), f"{HERE}/hicolor/ravenquill_{size}.png", size, size)


# ---- skin pictures with text, one per language ----

def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def text(x, y, t, lang, size, color, anchor="start", weight="normal"):
    font = FONT_ZH if lang == "zh_cn" else FONT_EN
    return (f'<text x="{x}" y="{y}" font-family="{font}" font-size="{size}" fill="{color}" '
            f'text-anchor="{anchor}" font-weight="{weight}">{esc(t)}</text>')


def push_button(label, state, lang):
    # 73 x 22: Next and Cancel (and Finish) share one row at the wizard's bottom right; Back sits
    # at its left end.
    w, h = 73, 22
    fill = {"normal": BLUE, "hover": "#3d74c2", "click": INK, "disable": "#b8c0cc"}[state]
    fg = WHITE if state != "disable" else "#eef1f5"
    body = (f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="4" fill="{fill}" stroke="{INK}"/>'
            + text(w / 2, 15.5, label, lang, 12, fg, "middle"))
    return svg(w, h, body), w, h


def check_box(label, checked, lang, w=220):
    h = 20
    body = f'<rect width="{w}" height="{h}" fill="{WHITE}"/>'
    body += f'<rect x="1.5" y="3.5" width="13" height="13" rx="2" fill="{WHITE}" stroke="{INK}"/>'
    if checked:
        body += f'<path d="M4 10 L7 13 L12 6" fill="none" stroke="{GREEN}" stroke-width="2"/>'
    body += text(20, 15, label, lang, 12, INK)
    return svg(w, h, body), w, h


def link(label, lang, w=150, bg=WHITE):
    h = 18
    underlined = text(0, 13, label, lang, 12, BLUE).replace("<text ", '<text text-decoration="underline" ', 1)
    return svg(w, h, f'<rect width="{w}" height="{h}" fill="{bg}"/>' + underlined), w, h


def tab_button(label, state, lang):
    w, h = 160, 36
    fill = {"normal": SKY, "blur": "#eef2f8", "click": BLUE}[state]
    fg = WHITE if state == "click" else INK
    body = (f'<rect width="{w}" height="{h}" fill="{WHITE}"/>'
            f'<rect x="0.5" y="0.5" width="{w - 1}" height="{h - 1}" rx="6" fill="{fill}" stroke="{BLUE}"/>'
            + text(w / 2, 23, label, lang, 14, fg, "middle", "bold"))
    return svg(w, h, body), w, h


PAGE_W, PAGE_H = 632, 425
BAR_Y = 340          # the button bar of the wizard pages (buttons at y 355)
BAR = "#f3f6fb"      # its colour


def header(title, subtitle, lang, h=72):
    return (f'<rect width="{PAGE_W}" height="{PAGE_H}" fill="{WHITE}"/>'
            f'<rect width="{PAGE_W}" height="{h}" fill="{SKY}"/>'
            f'<rect width="{PAGE_W}" height="5" fill="{BLUE}"/>'
            f'<rect y="{h}" width="{PAGE_W}" height="1" fill="#b9c9e2"/>'
            f'<g transform="translate(20 {h / 2 - 20}) scale({(h - 28) / 16})">{logo()}</g>'
            + text(80, h / 2 + 1, title, lang, 20, INK, "start", "bold")
            + text(80, h / 2 + 21, subtitle, lang, 12, BLUE))


def lines(x, y, rows, lang, size=13, step=22, color=INK):
    return "".join(text(x, y + i * step, r, lang, size, color) for i, r in enumerate(rows) if r)


def button_bar(lang, extra=""):
    return (f'<rect y="{BAR_Y}" width="{PAGE_W}" height="{PAGE_H - BAR_Y}" fill="{BAR}"/>'
            f'<rect y="{BAR_Y}" width="{PAGE_W}" height="1" fill="#c9d5e8"/>' + extra)


def wizard_page(i, t, lang):
    body = header(*t[f"page{i}"], lang)
    if i == 1:
        body += lines(40, 112, t["page1_text"], lang)
    elif i == 2:
        body += lines(40, 112, t["page2_text"], lang)
        for label, y in ((t["user_name"], 147), (t["password"], 182)):
            body += (f'<rect x="244.5" y="{y - 3.5}" width="156" height="25" rx="2" fill="{WHITE}" stroke="#9aa7ba"/>'
                     + text(236, y + 13, label, lang, 13, INK, "end"))
        body += button_bar(lang, text(292, 371, t["no_account"], lang, 12, INK, "end"))
        return svg(PAGE_W, PAGE_H, body)
    else:
        body += lines(40, 112, t["page3_text"], lang)
        body += lines(40, 240, t["page3_after"], lang)
    return svg(PAGE_W, PAGE_H, body + button_bar(lang))


def welcome(t, lang):
    # A lower header: the first button sits at y 85.
    body = header(*t["welcome"], lang, 64)
    for (key, y) in (("wizard_text", 85), ("settings_text", 133), ("help_text", 181)):
        body += text(236, y + 23, t[key], lang, 13, INK)
    body += f'<rect x="40" y="282" width="552" height="1" fill="#c9d5e8"/>'
    body += lines(45, 312, t["welcome_text"], lang, 12, 20, "#4a5568")
    body += (f'<rect y="385" width="{PAGE_W}" height="{PAGE_H - 385}" fill="{BAR}"/>'
             f'<rect y="385" width="{PAGE_W}" height="1" fill="#c9d5e8"/>')
    return svg(PAGE_W, PAGE_H, body)


TEXTS = {
    "en_us": {
        "auto_login": "Sign in automatically", "auto_run": "Start with the desktop session",
        "back": "Back", "cancel": "Cancel", "finish": "Finish", "next": "Next",
        "create_account": "Create an account", "forgot_password": "Forgot password?",
        "help": "Help", "settings": "Settings", "wizard": "Wizard",
        "show": "Show this window at startup",
        "welcome": ("Welcome to Ravenquill", "Your favourites, on every computer"),
        "wizard_text": "Run the setup wizard again",
        "settings_text": "Sync status, account, start-up and language",
        "help_text": "Answers and guides on the web site",
        "welcome_text": ["Ravenquill runs in the system tray. Click its icon to open your favourites;",
                         "right-click it to synchronize now, write notes or change the settings."],
        "page1": ("Setup wizard", "Get Ravenquill ready in two steps"),
        "page1_text": ["Ravenquill keeps your favourites in step on every computer you use.",
                       "", "This wizard helps you to:",
                       "1.  sign in with your Ravenquill account;",
                       "2.  choose whether Ravenquill starts with your desktop session.",
                       "", "You can change both later in the settings. Click Next to go on."],
        "page2": ("Your account", "Sign in to keep your favourites in step"),
        "page2_text": ["Enter the user name and password of your Ravenquill account."],
        "user_name": "User name:", "password": "Password:", "no_account": "No account yet?",
        "page3": ("Start-up", "Choose when Ravenquill runs"),
        "page3_text": ["Ravenquill works quietly in the system tray. Let it start with your",
                       "desktop session, and your favourites are in step from the moment you log in."],
        "page3_after": ["You can change this later in the settings.", "Click Finish to start using Ravenquill."],
    },
    "zh_cn": {
        "auto_login": "自动登录", "auto_run": "随桌面会话启动",
        "back": "上一步", "cancel": "取消", "finish": "完成", "next": "下一步",
        "create_account": "创建账户", "forgot_password": "忘记密码？",
        "help": "帮助", "settings": "设置", "wizard": "向导",
        "show": "启动时显示此窗口",
        "welcome": ("欢迎使用 Ravenquill", "您的收藏夹，在每台电脑上"),
        "wizard_text": "再次运行设置向导",
        "settings_text": "同步状态、账户、启动和语言",
        "help_text": "网站上的解答和指南",
        "welcome_text": ["Ravenquill 在系统托盘中运行。单击它的图标打开您的收藏夹；",
                         "右键单击它可以立即同步、写便笺或更改设置。"],
        "page1": ("设置向导", "两步完成 Ravenquill 的设置"),
        "page1_text": ["Ravenquill 让您的收藏夹在您使用的每台电脑上保持一致。",
                       "", "本向导帮助您：",
                       "1.  登录您的 Ravenquill 账户；",
                       "2.  选择 Ravenquill 是否随桌面会话启动。",
                       "", "以后您可以在设置中更改这两项。单击“下一步”继续。"],
        "page2": ("您的账户", "登录后，您的收藏夹将保持同步"),
        "page2_text": ["请输入您的 Ravenquill 账户的用户名和密码。"],
        "user_name": "用户名：", "password": "密码：", "no_account": "还没有账户？",
        "page3": ("启动", "选择 Ravenquill 何时运行"),
        "page3_text": ["Ravenquill 在系统托盘中安静地工作。让它随桌面会话启动，",
                       "您一登录，收藏夹就保持同步。"],
        "page3_after": ["以后您可以在设置中更改此项。", "单击“完成”开始使用 Ravenquill。"],
    },
}


def skins():
    out = os.path.join(HERE, "png")
    for lang, t in TEXTS.items():
        pics = {}
        pics["auto_login_checked"] = check_box(t["auto_login"], True, lang)
        pics["auto_login_unchecked"] = check_box(t["auto_login"], False, lang)
        pics["auto_run_check"] = check_box(t["auto_run"], True, lang, 260)
        pics["auto_run_uncheck"] = check_box(t["auto_run"], False, lang, 260)
        pics["show_checked"] = check_box(t["show"], True, lang, 300)
        pics["show_unchecked"] = check_box(t["show"], False, lang, 300)
        for base in ("back", "cancel", "finish", "next"):
            for state in ("normal", "hover", "click", "disable"):
                pics[f"{base}_{state}"] = push_button(t[base], state, lang)
        pics["create_account"] = link(t["create_account"], lang, bg=BAR)
        pics["forgot_password"] = link(t["forgot_password"], lang)
        for base in ("help", "settings", "wizard"):
            for state in ("normal", "blur", "click"):
                pics[f"{base}_{state}"] = tab_button(t[base], state, lang)
        pics["welcome"] = (welcome(t, lang), PAGE_W, PAGE_H)
        for i in (1, 2, 3):
            pics[f"wizard_page{i}"] = (wizard_page(i, t, lang), PAGE_W, PAGE_H)
        for name, (s, w, h) in pics.items():
            render(s, f"{out}/{name}_{lang}.png", w, h)


# ---- the notes window frame, its buttons and the tab pieces ----

def notes():
    out = os.path.join(HERE, "note_wnd")
    # One picture of the whole skin, cut into the nine pieces: a soft shadow 10 px wide all round
    # (black with falling alpha: the shaped fallback leaves it out), a 1 px border, the blue band
    # behind the title and the buttons, the note paper and the resize grip in the bottom right.
    shadow, corner, mid, top = 10, 30, 8, 65
    w, h = corner * 2 + mid, top + mid + corner
    body = (f'<defs><filter id="s" x="-20%" y="-20%" width="140%" height="140%">'
            f'<feGaussianBlur stdDeviation="3.2"/></filter></defs>'
            f'<rect x="{shadow - 1}" y="{shadow}" width="{w - 2 * shadow + 2}" height="{h - 2 * shadow + 1}" '
            f'fill="#000000" fill-opacity="0.55" filter="url(#s)"/>'
            f'<rect x="{shadow}" y="{shadow}" width="{w - 2 * shadow}" height="{h - 2 * shadow}" fill="{PAPER}"/>'
            f'<rect x="{shadow}" y="{shadow}" width="{w - 2 * shadow}" height="{top - 2 - shadow}" fill="{BLUE}"/>'
            f'<rect x="{shadow}" y="{shadow + 1}" width="{w - 2 * shadow}" height="1" fill="#5b86c4"/>'
            f'<rect x="{shadow + 0.5}" y="{shadow + 0.5}" width="{w - 2 * shadow - 1}" height="{h - 2 * shadow - 1}" '
            f'fill="none" stroke="{INK}" stroke-width="1"/>')
    gx, gy = w - shadow - 3, h - shadow - 3
    for k in (4, 8, 12):
        body += (f'<path d="M{gx - k} {gy} L{gx} {gy - k}" stroke="#b9ae8c" stroke-width="1.2" '
                 f'stroke-linecap="round"/>')
    with tempfile.TemporaryDirectory() as tmp:
        whole = os.path.join(tmp, "skin.png")
        render(svg(w, h, body), whole, w, h)
        xs = {"left": (0, corner), "center": (corner, mid), "right": (corner + mid, corner)}
        ys = {"top": (0, top), "center": (top, mid), "bottom": (top + mid, corner)}
        for vn, (y, ph) in ys.items():
            for hn, (x, pw) in xs.items():
                subprocess.run(["convert", whole, "-crop", f"{pw}x{ph}+{x}+{y}", "+repage",
                                f"PNG32:{out}/{vn}_{hn}.png"], check=True)
    glyphs = {
        "close": f'<path d="M5 5 L11 11 M11 5 L5 11" stroke="COL" stroke-width="2"/>',
        "cut": (f'<circle cx="5" cy="12" r="2" fill="none" stroke="COL" stroke-width="1.3"/>'
                f'<circle cx="11" cy="12" r="2" fill="none" stroke="COL" stroke-width="1.3"/>'
                f'<path d="M6 10.5 L11 3 M10 10.5 L5 3" stroke="COL" stroke-width="1.3"/>'),
        "copy": (f'<rect x="3.5" y="2.5" width="7" height="9" fill="none" stroke="COL"/>'
                 f'<rect x="6.5" y="5.5" width="7" height="9" fill="BG" stroke="COL"/>'),
        "paste": (f'<rect x="3.5" y="3.5" width="9" height="11" fill="none" stroke="COL"/>'
                  f'<rect x="6" y="2" width="4" height="3" fill="COL"/>'),
        "save": (f'<rect x="2.5" y="2.5" width="11" height="11" fill="none" stroke="COL"/>'
                 f'<rect x="5" y="3" width="6" height="4" fill="COL"/>'),
    }
    for name, glyph in glyphs.items():
        states = ["normal", "hover", "pressed"] + ([] if name == "close" else ["disable"])
        for state in states:
            bg = {"normal": BLUE, "hover": "#3d74c2", "pressed": INK, "disable": BLUE}[state]
            col = "#8aa3c9" if state == "disable" else WHITE
            body = f'<rect width="16" height="16" rx="2" fill="{bg}"/>' + glyph.replace("COL", col).replace("BG", bg)
            if state == "normal":
                body = f'<rect width="16" height="16" fill="{BLUE}"/>' + glyph.replace("COL", col).replace("BG", bg)
            render(svg(16, 16, body), f"{out}/{name}_{state}.png", 16, 16)
    # Tab pieces: a tab hanging below the page, open at its top, rounded at the bottom; what lies
    # outside it is black (cut away by the tab's shape) and its outline light enough to stay inside.
    render(svg(20, 22, f'<rect width="20" height="22" fill="#000000"/>'
                       f'<path d="M2 0 L2 16 Q2 22 8 22 L20 22 L20 0 Z" fill="{PAPER}"/>'
                       f'<path d="M2.5 0 L2.5 16 Q2.5 21.5 8 21.5 L20 21.5" fill="none" stroke="#6f86a8"/>'),
           f"{out}/notes_label_bg_left.png", 20, 22)
    render(svg(8, 22, f'<rect width="8" height="22" fill="{PAPER}"/><rect y="21" width="8" height="1" fill="#6f86a8"/>'),
           f"{out}/notes_label_bg_center.png", 8, 22)
    render(svg(20, 22, f'<rect width="20" height="22" fill="#000000"/>'
                       f'<path d="M18 0 L18 16 Q18 22 12 22 L0 22 L0 0 Z" fill="{PAPER}"/>'
                       f'<path d="M17.5 0 L17.5 16 Q17.5 21.5 12 21.5 L0 21.5" fill="none" stroke="#6f86a8"/>'),
           f"{out}/notes_label_bg_right.png", 20, 22)


# ---- the three choice icons of the conflict dialog, built into the program as XPM ----

def conflict_icons():
    server = (f'<rect x="3" y="3" width="14" height="5" rx="1" fill="{BLUE}" stroke="{INK}"/>'
              f'<rect x="3" y="9" width="14" height="5" rx="1" fill="{BLUE}" stroke="{INK}"/>'
              f'<circle cx="14.5" cy="5.5" r="1" fill="{WHITE}"/><circle cx="14.5" cy="11.5" r="1" fill="{WHITE}"/>')
    computer = (f'<rect x="15" y="17" width="14" height="9" rx="1" fill="{SKY}" stroke="{INK}"/>'
                f'<rect x="19" y="27" width="6" height="2" fill="{INK}"/>')
    arrow = lambda d, c: f'<path d="{d}" fill="none" stroke="{c}" stroke-width="2.5" stroke-linejoin="round"/>'
    icons = {
        "merge": server + computer + arrow("M22 16 L22 11 L18 11", GREEN) + f'<path d="M18 7 L14 11 L18 15 Z" fill="{GREEN}"/>'
                 + arrow("M10 15 L10 21 L13 21", GREEN) + f'<path d="M13 17 L17 21 L13 25 Z" fill="{GREEN}"/>',
        "server": server + computer + arrow("M10 15 L10 21 L13 21", AMBER) + f'<path d="M13 17 L17 21 L13 25 Z" fill="{AMBER}"/>',
        "local": server + computer + arrow("M22 16 L22 11 L18 11", AMBER) + f'<path d="M18 7 L14 11 L18 15 Z" fill="{AMBER}"/>',
    }
    out_h = os.path.join(HERE, "..", "windows", "conflict_icons.xpm.h")
    parts = ["// Generated by tray/resources/make_pictures.py: the conflict dialog's choice icons.\n#pragma once\n"]
    with tempfile.TemporaryDirectory() as tmp:
        for name, body in icons.items():
            png = os.path.join(tmp, f"{name}.png")
            render(svg(32, 32, body), png, 32, 32)
            # Transparent where nothing is drawn (the button's own background shows there); the
            # soft edges become solid, as XPM has no partial transparency.
            xpm = subprocess.run(["convert", png, "-channel", "A", "-threshold", "50%", "+channel",
                                  "-colors", "60", "xpm:-"],
                                 check=True, capture_output=True, text=True).stdout
            body_start = xpm.index("{")
            parts.append(f"static const char* const conflict_{name}_xpm[] = " + xpm[body_start:].strip() + "\n")
    with open(out_h, "w") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    icons()
    skins()
    notes()
    conflict_icons()
