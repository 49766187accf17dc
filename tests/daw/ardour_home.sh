# Sourced by the Ardour checks: a private home for ardour7-lua under "$work" holding only this
# build's bundles (never installed ones), a configuration that shows the "None (Dummy)"
# backend, and Ardour's VST3 cache entry for the bundle (ardour7-lua reads only the cache; the
# scanner writes it). Expects $work, $vst3 and $lv2; sets and exports HOME and the XDG folders,
# and HALVORN_CRASH_OWNER (both bundles' shared objects, for crash_guard.sh).
home="$work/home"
mkdir -p "$home/.vst3" "$home/.lv2" "$home/.config/ardour7/export" "$home/.cache"
ln -s "$vst3" "$home/.vst3/HALVORN.vst3"
ln -s "$lv2" "$home/.lv2/HALVORN.lv2"
cat > "$home/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
HALVORN_CRASH_OWNER=$(find "$vst3/Contents" "$lv2" -name '*.so' | tr '\n' ':')
[ -n "$HALVORN_CRASH_OWNER" ] || { echo "FAIL: no shared object in $vst3 or $lv2"; exit 1; }
export HALVORN_CRASH_OWNER HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share"
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout 60 /usr/lib/ardour7/ardour-vst3-scanner -q "$home/.vst3/HALVORN.vst3" \
  || { echo "FAIL: Ardour's VST3 scanner rejects the bundle"; exit 1; }
