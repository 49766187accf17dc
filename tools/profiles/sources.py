"""Writes assets/profiles/SOURCES.md: which simulations the assets come from, and their authors' credit.

    /usr/bin/python3 sources.py      # capture.py runs it after every capture

The credit is copied from the installed package's copyright file, stanza by
stanza, exactly as Debian gives it: the header, the stanzas that cover every
file and the LV2 plug-ins, and those of the libraries compiled into the
plug-ins (the convolver and resampler).
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import capture  # noqa: E402
import simulations  # noqa: E402

COPYRIGHT = "/usr/share/doc/%s/copyright" % simulations.PACKAGE
OUT = os.path.join(HERE, "..", "..", "assets", "profiles", "SOURCES.md")
CABINET_PLUGIN = simulations.GX + "gx_cabinet#CABINET"


def bundle(uri):
    """The plug-in's source folder name: .../plugins/gx_aclipper_#_aclipper_ -> gx_aclipper."""
    return uri.split("/plugins/")[1].split("#")[0].rstrip("_")


def credit_stanzas(text, plugins):
    """The header and the stanzas covering these plug-ins, verbatim."""
    paragraphs = re.split(r"\n\s*\n", text.strip("\n"))
    dirs = ["src/LV2/%s.lv2/" % bundle(u) for u in plugins]
    keep = [paragraphs[0]]
    for p in paragraphs[1:]:
        files = p.split("Copyright:")[0]
        if (re.search(r"^Files: \*$", p, re.M) or "src/LV2/*" in files or any(d in files for d in dirs)
                or "zita-convolver/" in files or "zita-resampler" in files):
            keep.append(p)
    return "\n\n".join(keep)


def write_sources(path=OUT):
    man = capture.read_manifest()
    plugins = sorted({r["plugin"] for r in man.get("profiles", {}).values()} | {CABINET_PLUGIN})
    version = next((r["package_version"] for r in man.get("profiles", {}).values()), simulations.package_version())
    with open(COPYRIGHT) as f:
        credit = credit_stanzas(f.read(), plugins)
    text = """# Sources of the profiles and cabinets

The twenty profiles in this folder are neural captures of circuit-level
simulations, and the impulse responses in `assets/cabinets/` are renders of a
cabinet simulation, all from the LV2 plug-ins of guitarix as packaged by
Debian (`%s`, version %s).  Guitarix is free software under the GNU
General Public License, version 2 or later (the convolver and resampler
compiled into some plug-ins: version 3 or later); HALVORN is licensed under
the GNU GPL version 3 (`LICENSE`).  We thank the guitarix authors for their
work.

Simulations used (LV2 plug-in URIs; `tools/profiles/simulations.json` has
the settings of every profile, `assets/cabinets/README.md` those of the
cabinets):

%s

## Credit, as the package gives it

From `%s`, the header and the stanzas covering the plug-ins and the
libraries compiled into them, verbatim:

```
%s
```

The license texts are in `/usr/share/common-licenses/GPL-2` and
`/usr/share/common-licenses/GPL-3` on Debian systems.
""" % (simulations.PACKAGE, version, "\n".join("- `%s`" % u for u in plugins), COPYRIGHT, credit)
    tmp = path + ".%d.tmp" % os.getpid()
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    write_sources()
