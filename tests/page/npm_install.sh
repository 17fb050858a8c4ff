#!/bin/sh
# Installs the page tests' npm packages into the folder $1 exactly as its package-lock.json
# pins them; does nothing when that lock file is already installed there.
set -eu
cd "$1"
if [ -d node_modules/playwright-core ] && cmp -s package-lock.json .installed-lock.json; then
    exit 0
fi
rm -f .installed-lock.json
npm ci --prefer-offline --no-audit --no-fund
cp package-lock.json .installed-lock.json
