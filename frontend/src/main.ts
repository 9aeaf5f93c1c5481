import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { connect } from './lib/api/client';
import { Runtime, takeToken } from './lib/api/runtime';

const runtime = new Runtime(takeToken(window.location, window.sessionStorage, window.history));

connect(runtime);

const app = mount(App, { target: document.getElementById('app')! });

export default app;
