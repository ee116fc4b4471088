// Every component a test mounts is unmounted after it, so no dialog or transition timer of one test
// fires after the test file's page environment has gone.
import { enableAutoUnmount } from '@vue/test-utils'
import { afterEach } from 'vitest'

enableAutoUnmount(afterEach)
