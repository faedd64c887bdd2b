# Thin wrapper around CMake. `make run` and `make test` are the two commands a new user needs.
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES = cmake g++ make pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev libjpeg62-turbo-dev \
  libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev fonts-arphic-uming fonts-wqy-microhei \
  ntfs-3g exfat-fuse exfatprogs fusefat dosfstools libimage-exiftool-perl desktop-file-utils \
  libglib2.0-bin xvfb xauth findutils fd-find clang tzdata qt6-translations-l10n libxml2-dev \
  weston qt6-wayland libxcb1-dev exiv2 imagemagick golang-github-rwcarlsen-goexif-dev \
  wine samba smbclient mtools lintian dpkg-dev man-db openbox wmctrl x11-utils

SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build run test test-sanitize test-tsan bench screenshot install uninstall package clean

# `make install` puts the program, its launcher entry and its icon below PREFIX (your own ~/.local,
# no root needed; `sudo make install PREFIX=/usr/local` for every user). DESTDIR stages elsewhere.
# `make uninstall` removes exactly the files the last install wrote (listed in $(BUILD)/installed-files.txt).
PREFIX ?= $(HOME)/.local
export PREFIX

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found. Start the program under a virtual display with:"; \
	  echo "  xvfb-run -a $(BUILD)/app/velloran"; \
	else \
	  $(BUILD)/app/velloran; \
	fi

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The core tests once more under AddressSanitizer and UBSan (no Qt), in their own build folder.
test-sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVELLORAN_SANITIZE=ON -DVELLORAN_BUILD_UI=OFF
	cmake --build build-asan -j $(JOBS) --target velloran_tests
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The threaded tests (search, read-ahead, the run and its read-ahead) under ThreadSanitizer, in their
# own build folder; any report fails the test.
TSAN_TESTS = FileSearch|FolderReadAhead|SearchVolumes|SearchNameOrder|RunReadAhead|Prefetch|PreviewIsTheRun|MountWatch
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORAN_TSAN=ON -DVELLORAN_BUILD_UI=OFF
	cmake --build build-tsan -j $(JOBS) --target velloran_tests
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

bench: build
	@echo "Benchmarks: $(BUILD)/velloran-bench help"

# The README pictures of the main window and its about page, drawn on Qt's offscreen platform.
screenshot: build
	QT_QPA_PLATFORM=offscreen $(BUILD)/ui/velloran-window-bench screenshot docs

# The list of what was installed is kept apart from CMake's own manifest, which packaging rewrites.
install: build
	cmake --install $(BUILD) --prefix "$$PREFIX" --component Unspecified --strip
	cp $(BUILD)/install_manifest_Unspecified.txt $(BUILD)/installed-files.txt

# `make uninstall` also removes the invoking user's file-manager menu entries for that program
# (through the clean-up script the program keeps beside its settings); the settings stay.
uninstall:
	@if [ ! -f $(BUILD)/installed-files.txt ]; then echo "Nothing installed from $(BUILD)."; exit 0; fi; \
	program=$$(grep '/bin/velloran$$' $(BUILD)/installed-files.txt | head -n 1); \
	while IFS= read -r f || [ -n "$$f" ]; do \
	  f="$(DESTDIR)$$f"; if [ -f "$$f" ] || [ -L "$$f" ]; then rm -f -- "$$f" && echo "Removed $$f"; fi; \
	done < $(BUILD)/installed-files.txt; \
	rm -f $(BUILD)/installed-files.txt; \
	if [ -z "$(DESTDIR)" ] && [ -n "$$program" ]; then \
	  if [ -n "$$SUDO_USER" ] && [ "$$(id -u)" = 0 ]; then \
	    gone="$$(getent passwd "$$SUDO_USER" | cut -d: -f6)/.local/share/velloran/menu-gone.sh"; \
	    if [ -f "$$gone" ] && sudo -u "$$SUDO_USER" sh "$$gone" "$$program"; then echo "Removed the menu entries"; fi; \
	  else \
	    gone="$${XDG_DATA_HOME:-$$HOME/.local/share}/velloran/menu-gone.sh"; \
	    if [ -f "$$gone" ] && sh "$$gone" "$$program"; then echo "Removed the menu entries"; fi; \
	  fi; \
	fi

# A Debian package (velloran_VERSION_ARCH.deb in this folder): apt-get install ./velloran_*.deb
package: build
	cd $(BUILD) && cpack -G DEB
	cp $(BUILD)/velloran_*.deb .
	dpkg-deb -c velloran_*.deb

clean:
	rm -rf $(BUILD)
