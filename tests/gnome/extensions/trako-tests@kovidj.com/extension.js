// SPDX-License-Identifier: MIT
// The window tests ask GNOME Shell what it shows (its notifications and
// their banners) through org.gnome.Shell.Eval, which answers only in the
// shell's unsafe mode, the mode its looking glass turns on.
'use strict';

function init() {
    return {
        enable() {
            global.context.unsafe_mode = true;
        },
        disable() {
            global.context.unsafe_mode = false;
        },
    };
}
