// What the self-update hand-over leaves for the newer installer: the images it shows in
// place of its own skin and the app's icon, in the resource folder of the app
// (BuildInstallerResPath with the app id as a plain name), which that installer reads when
// it runs with "use-outer-resource".
//
// Threads: the job's worker thread; the skin is the kit's immutable current one.
#pragma once

// Only for an app to install that did not come from the caller: the skin images
// (ReleaseDuiResource), then "app.ico" with the installer's icon. Failures are logged only.
void ReleaseResourceForSelfUpdate();
// Extracts "img/app_logo.png" and the three "img/main_app_btn_*.png" images from the kit's
// skin zip (names compared ignoring case); a missing entry is logged and the rest written.
void ReleaseDuiResource();
