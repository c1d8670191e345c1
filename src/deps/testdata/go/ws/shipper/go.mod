module github.com/acme/shipper

go 1.22.1

toolchain go1.22.2

require (
	github.com/klauspost/compress v1.17.6
	github.com/spf13/cobra v1.8.0
	gitlab.acme.internal/platform/auth v0.4.2
	gitlab.acme.internal/platform/shared v0.0.0-00010101000000-000000000000
	golang.org/x/sync v0.6.0
)

require (
	github.com/inconshreveable/mousetrap v1.1.0 // indirect
	github.com/spf13/pflag v1.0.5 // indirect
	golang.org/x/sys v0.17.0 // indirect
)

replace golang.org/x/sync v0.6.0 => golang.org/x/sync v0.7.0

replace github.com/spf13/cobra => ../../forks/cobra

exclude golang.org/x/sys v0.16.0
